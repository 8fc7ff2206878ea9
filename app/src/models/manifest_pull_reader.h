#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "models/json.h"
#include "models/manifest_node.h"

namespace halvyn::manifest_pull {

// A manifest object read in one pass: its members as a document, except that a top-level "nodes"
// list is left empty there and its usable nodes are read straight into records.
struct ManifestParts {
  Json document;                    // the object (or an envelope holding it), "nodes" lists emptied
  std::vector<ManifestNode> nodes;  // those of the last "nodes" list; every one usable
  bool nodeList = false;            // whether "nodes" ended up holding a list
};

// Reads a manifest text whose top level is an object. The records are the ones the document
// readers (ManifestNode::fromJson over the parsed text) would make. Nothing when the text is not
// such an object, or holds anything this reader leaves to the document parser (malformed text
// included): the caller then reads it the slow way, which also gives the parser's own error.
// Text nested deeper than kJsonNestingLimit gives nothing too.
std::optional<ManifestParts> readManifest(std::string_view text);

// As readManifest, for an API envelope whose "data" member is the manifest: the document is the
// envelope, its "data" the manifest without its node objects. Nothing as above, and also when
// "data" ends up holding anything but an object.
std::optional<ManifestParts> readManifestEnvelope(std::string_view text);

}  // namespace halvyn::manifest_pull
