// velkmask: the VELK mask node, a display unit on the VELK network.
#include "nodeapp/nodeapp.hpp"

int main(int argc, char** argv) {
  velk::nodeapp::Defaults defaults;
  defaults.program = "velkmask";
  defaults.title = "VELK mask node";
  defaults.port = 8444;
  defaults.default_peer = "localhost:8443";
  defaults.node_type = "LDU";
  defaults.data_subdir = "velk-mask-data";
  defaults.adopt_flat_files = false;
  return velk::nodeapp::Main(defaults, argc, argv);
}
