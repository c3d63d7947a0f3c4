// The file-level steps and the ChatGPT reader together, as an import runs
// them: an export archive unpacked, its images indexed, and the reader's
// image pointers turned into copies in the assets folder.
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/importer/archive.h"
#include "internal/importer/assets.h"
#include "internal/importer/importer.h"
#include "internal/parser/chatgpt/chatgpt.h"
#include "internal/testutil/archive.h"
#include "internal/testutil/chat_export.h"
#include "internal/testutil/tempdir.h"

namespace tarnwick::importer {
namespace {

using testutil::ArchiveEntry;
using testutil::GptImage;
using testutil::GptNode;
using testutil::GptText;

TEST(ExportTest, ImagesOfAnUnpackedExportAreCopiedAndReferenced) {
  testutil::TempDir tmp;
  // Two archive entries carry this tail, and the pointers leave it out: "file-root" must still
  // find "file-root-" plus the identifier.
  const std::string uuid = "0123abcd-4567-89ef-0123-456789abcdef";
  testutil::GptConversation c;
  c.conversation_id = "c1";
  c.current_node = "u";
  GptNode u;
  u.id = "u";
  // The order of the parts is the order of the lines in the expected content. The first three
  // pointers lead to copies; "file-svg" is in the index but its type is refused by CopyAsset, and
  // "file-unknown" has no entry at all.
  u.parts = {GptText("four images"),
             GptImage("file-service://file-root"),
             GptImage("sediment://file_dalle"),
             GptImage("file-service://file-user"),
             GptImage("file-service://file-svg"),
             GptImage("file-service://file-unknown")};
  c.nodes = {u};
  const std::string zip = tmp.File("export.zip");
  // Two entries claim the id "file-root". The one under dalle-generations is indexed first and
  // then replaced by the root's.
  testutil::WriteArchive(zip, {{"conversations.json", testutil::GptExportJSON({c})},
                               {"file-root-" + uuid + ".PNG", "root image"},
                               {"dalle-generations/file-root.webp", "loses to the root"},
                               {"dalle-generations/file_dalle-" + uuid + ".webp", "dalle image"},
                               {"user-abc/file-user.jpeg", "user image"},
                               {"file-svg.svg", "<svg/>"}});
  auto folder = ExtractZip(zip);
  ASSERT_TRUE(folder.ok()) << folder.status().message();
  const std::string assets = tmp.File("data/assets");
  // The index holds full paths into the unpacked folder, not the images themselves, so that folder
  // must stay in place as long as the resolver copies from it.
  AssetIndexResolver resolver(BuildAssetIndex((*folder)->path()), assets);
  std::vector<parser::ParseResult> got;
  // The second run finds the three images already stored and must produce the same references.
  // Clearing the results first means the checks below see that run alone.
  for (int run = 0; run < 2; ++run) {
    got.clear();
    base::Status st = parser::ParseChatGPTExport((*folder)->path(), &resolver, [&](parser::ParseResult r) {
      got.push_back(std::move(r));
      return base::Status();
    });
    ASSERT_TRUE(st.ok()) << st.message();
  }
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].messages.size(), 1u);
  // Hashes are taken over the archived bytes, and the root's ".PNG" becomes ".png".
  const std::string root = base::Sha256Hex("root image") + ".png";
  const std::string dalle = base::Sha256Hex("dalle image") + ".webp";
  const std::string user = base::Sha256Hex("user image") + ".jpeg";
  // A refused type and an unknown id give the same placeholder text, and neither ends the parse:
  // the status above was still ok.
  EXPECT_EQ(got[0].messages[0].content, "four images\n![image](asset://" + root + ")\n![image](asset://" +
                                            dalle + ")\n![image](asset://" + user +
                                            ")\n[image unavailable]\n[image unavailable]");
  EXPECT_EQ(testutil::ReadFile(assets + "/" + root), "root image");
  EXPECT_EQ(testutil::ReadFile(assets + "/" + dalle), "dalle image");
  EXPECT_EQ(testutil::ReadFile(assets + "/" + user), "user image");
}

}  // namespace
}  // namespace tarnwick::importer
