#include "models/record_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "models/client_manifest.h"
#include "shell/node_list_rules.h"

namespace halvyn {
namespace {

TEST(RecordText, ReadsAndComparesLikeItsText) {
  const std::string long40 = "edge-1.ap-east.example-network.net:443/x";
  for (const std::string& value : {std::string(), std::string("vless"), long40,
                                   std::string("with\0zero", 9), std::string("ünï")}) {
    SCOPED_TRACE(value);
    const RecordText text(value);
    EXPECT_EQ(text.empty(), value.empty());
    EXPECT_EQ(text.size(), value.size());
    EXPECT_EQ(text.str(), value);
    EXPECT_EQ(std::string_view(text), value);
    EXPECT_EQ(std::string(text.c_str()), value.substr(0, value.find('\0')));
    EXPECT_TRUE(text == value);
    EXPECT_TRUE(value == text);
    EXPECT_TRUE(text == RecordText(value));
    EXPECT_FALSE(text == value + "x");
    EXPECT_EQ(Json(text), Json(value));
    EXPECT_EQ("<" + text + ">", "<" + value + ">");
  }
  EXPECT_LT(RecordText("a"), RecordText("b"));
  EXPECT_EQ(std::unordered_set<RecordText>({"x", "y", "x"}).size(), 2u);
  EXPECT_EQ((std::map<std::string, int>{{"k", 1}}).at(RecordText("k")), 1);
}

TEST(RecordText, CopiesShareAndAChangeMakesANewText) {
  RecordText original("6f1d2b3c-2a4e-4c5a-9a43-100000000001");
  RecordText copy = original;
  EXPECT_TRUE(copy.sharesWith(original));
  copy += "-2";
  EXPECT_EQ(original, "6f1d2b3c-2a4e-4c5a-9a43-100000000001");
  EXPECT_EQ(copy, "6f1d2b3c-2a4e-4c5a-9a43-100000000001-2");
  copy = original;
  original = "other";
  EXPECT_EQ(copy, "6f1d2b3c-2a4e-4c5a-9a43-100000000001");
  RecordText moved = std::move(copy);
  EXPECT_EQ(moved, "6f1d2b3c-2a4e-4c5a-9a43-100000000001");
  moved = moved;  // a text assigned to itself stays
  EXPECT_EQ(moved, "6f1d2b3c-2a4e-4c5a-9a43-100000000001");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // Values nearly every record carries are one text, however they were made.
  EXPECT_TRUE(RecordText(std::string("vless")).sharesWith(ManifestNode().type));
  EXPECT_FALSE(RecordText("").sharesWith(RecordText("")));
}

// Texts made together: empty texts and common values as usual, equal texts as one block, and
// every text readable while any copy of it lives, whatever order the others go in.
TEST(RecordText, TextsMadeTogetherLiveWhileAnyCopyDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 80; ++i) many.push_back("text-" + std::to_string(i % 50));
  const std::vector<Case> cases = {
      {"none", {}},
      {"empty and common only", {"", "vless", "", "tcp"}},
      {"one block", {"", "edge-1.example.net", "auto"}},
      {"a record",
       {"n1", "Hong Kong 1", "vless", "edge-1.example.net", "", "n1-v", "edge-1.example.net",
        "6f1d2b3c", "6f1d2b3c", "x"}},
      {"many, with repeats", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordText> targets(c.texts.size(), RecordText("held before"));
    std::vector<RecordText::Made> made;
    for (std::size_t i = 0; i < c.texts.size(); ++i) made.push_back({&targets[i], c.texts[i]});
    RecordText::makeTogether(made);
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(targets[i], c.texts[i]) << i;
      EXPECT_EQ(targets[i].size(), c.texts[i].size()) << i;
      EXPECT_EQ(targets[i].c_str()[targets[i].size()], '\0') << i;
      EXPECT_EQ(targets[i].empty(), c.texts[i].empty()) << i;
      for (std::size_t j = 0; j < i; ++j) {
        if (!c.texts[i].empty() && c.texts[i] == c.texts[j]) {
          EXPECT_TRUE(targets[i].sharesWith(targets[j])) << i << " " << j;
        }
      }
      if (c.texts[i] == "vless") EXPECT_TRUE(targets[i].sharesWith(ManifestNode().type));
    }
    // Copies keep their texts when the originals go, from the front and from the back.
    std::vector<RecordText> copies = targets;
    std::vector<RecordText> moved;
    for (auto& target : targets) moved.push_back(std::move(target));
    targets.clear();
    for (std::size_t i = 0; i < copies.size(); i += 2) moved[i] = "replaced";
    while (!moved.empty()) moved.pop_back();
    for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(copies[i], c.texts[i]) << i;
  }
}

// A manifest node and its variant hold one server and UUID, and the node list built from the
// manifest holds the node's own texts, not copies.
TEST(RecordText, TheNodeListSharesTheManifestsTexts) {
  const std::string text = R"({"nodes": [
      {"id": "n1", "nodeId": "logical-1", "name": "Hong Kong 1", "server": "edge-1.example.net",
       "port": 443, "uuid": "6f1d2b3c-2a4e-4c5a-9a43-100000000001",
       "protocols": [{"id": "n1-vless", "type": "vless", "server": "edge-1.example.net",
                      "port": 443, "uuid": "6f1d2b3c-2a4e-4c5a-9a43-100000000001"}]}]})";
  const ClientManifest manifest = ClientManifest::fromJsonText(text);
  ASSERT_EQ(manifest.nodes.size(), 1u);
  const ManifestNode& node = manifest.nodes[0];
  ASSERT_EQ(node.protocols.size(), 1u);
  EXPECT_TRUE(node.protocols[0].server.sharesWith(node.server));
  EXPECT_TRUE(node.protocols[0].uuid.sharesWith(node.uuid));

  const auto infos = _nodeInfosFromManifest(manifest, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].id.sharesWith(node.logicalId));
  EXPECT_TRUE(infos[0].name.sharesWith(node.name));
  EXPECT_TRUE(infos[0].server.sharesWith(node.server));

  // The list keeps its texts when the manifest they were read with is gone.
  const auto kept = [&text] {
    const ClientManifest read = ClientManifest::fromJsonText(text);
    return _nodeInfosFromManifest(read, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
  }();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "logical-1");
  EXPECT_EQ(kept[0].name, "Hong Kong 1");
  EXPECT_EQ(kept[0].server, "edge-1.example.net");
}

}  // namespace
}  // namespace halvyn
