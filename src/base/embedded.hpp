// The file trees compiled into the program (generated at build time, see tools/embed_gen.cpp).
#pragma once

#include "base/filetree.hpp"

namespace velk::embedded {

// The node's browser application: the files of web/ ("index.html", "js/app.js", ...).
const base::FileTree& Web();
// The mask view's files: maskweb/ ("mask.css", "js/mask-app.js", ...).
const base::FileTree& MaskWeb();
// The protocol documents: "schema/1.3.0/<name>.json" and the examples under "input/".
const base::FileTree& Protocol();

}  // namespace velk::embedded
