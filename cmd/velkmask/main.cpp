// velkmask: the VELK mask node, a display unit on the VELK network.
//
// This command is the only code that knows the node is a display unit: it hands the node shell
// its defaults and two hooks, one adding the device's switches, one plugging the mask library
// into the service as responder, extra routes and web files.
#include <memory>

#include "mask/library.hpp"
#include "nodeapp/nodeapp.hpp"

namespace {

std::string OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace velk;
  // Bound to the flags; the library keeps its own copy once it is built.
  static mask::Settings settings;
  // Live for the whole process, like the shell's own objects.
  static std::shared_ptr<mask::Library> library;
  static std::unique_ptr<base::FileTree> web;

  nodeapp::Defaults d;
  d.program = "velkmask";
  d.title = "VELK mask node";
  d.port = 8444;
  d.default_peer = "localhost:8443";
  d.node_type = "LDU";
  d.data_subdir = "velk-mask-data";
  d.adopt_flat_files = false;
  d.add_flags = [](nodeapp::FlagSet& flags) {
    flags.Bool("auto-reply", &settings.auto_reply, true,
               "answer received requests without the operator (switchable in the browser)");
    flags.Bool("strict-layout", &settings.strict, true,
               "reject masks that do not lay out cleanly, and values for unknown fields or under another sign "
               "(switchable in the browser)");
  };
  d.extend = [](nodeapp::Env& env) -> base::Result<std::vector<std::string>> {
    auto lib = mask::New(*env.catalog, env.frames, env.identity->node_type, env.identity->node_id, settings);
    if (!lib) return base::Fail(lib.error());
    library = *lib;
    auto tree = library->Web();
    if (!tree) return base::Fail(tree.error());
    web = std::make_unique<base::FileTree>(std::move(*tree));
    env.config->web = web.get();
    env.config->routes = [](httpapi::Router& router) { library->Routes(router); };
    env.config->responder = library.get();
    return std::vector<std::string>{
        fmt::format("masks       {} in the library", library->Count()),
        "accepts     " + mask::SupportedTypesText(),
        fmt::format("auto-reply  {}, strict checks {}", OnOff(settings.auto_reply), OnOff(settings.strict)),
    };
  };
  return nodeapp::Main(d, argc, argv);
}
