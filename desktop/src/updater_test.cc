// The updater against a loopback release service with installers signed by
// the real minisign: the release document, the trusted comment's rule, the
// swap of the application folder with the server stopped by request, and
// the restart into the new program.
#include "desktop/src/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/src/sidecar.h"
#include "desktop/src/update_test_util.h"
#include "internal/testutil/prereq.h"

namespace tarnwick::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each row goes through the parser with 0.9.3 as the running version and ends in one of three
// ways: an error, a success holding nullopt, or a success holding an offer. A release that isn't
// newer is a success, while a newer one that this platform can't install is an error.
TEST(ReleaseDocument, Table) {
  // The document carries the signature file as Base64, and the parser hands back the decoded text,
  // so the rows embed this encoded form and the last check of the loop looks for the plain first
  // line.
  const std::string sig = testkit::Base64("untrusted comment: x\nAAAA\ntrusted comment: y\nBBBB\n");
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
    std::optional<std::string> version;  // nullopt: no update
    // Defaults to empty so that rows without an offer can leave it out; it is compared only when
    // an offer came back.
    std::string url = {};
  };
  // The 0.9.3-rc.1 row has neither url nor signature and still succeeds with nullopt: the version
  // is compared first, and the entry has to be complete only when the release is newer. With 0.9.4
  // the same gaps are errors.
  const Case cases[] = {
      {"platform entry",
       R"({"version": "0.9.4", "platforms": {"linux-x86_64": {"url": "https://h/a.tar.gz", "signature": ")" +
           sig + R"("}}})",
       true, "0.9.4", "https://h/a.tar.gz"},
      {"top-level entry",
       R"({"version": "v1.0.0", "url": "https://h/b.tar.gz", "signature": ")" + sig + R"("})", true, "v1.0.0",
       "https://h/b.tar.gz"},
      {"same version: none", R"({"version": "0.9.3", "url": "https://h/b", "signature": ")" + sig + R"("})",
       true, std::nullopt},
      {"older: none", R"({"version": "0.9.2", "url": "https://h/b", "signature": ")" + sig + R"("})", true,
       std::nullopt},
      {"a pre-release of the running version is older", R"({"version": "0.9.3-rc.1"})", true, std::nullopt},
      {"no entry for this platform",
       R"({"version": "0.9.4", "platforms": {"windows-x86_64-nsis": {"url": "https://h/a", "signature": ")" +
           sig + R"("}}})",
       false, std::nullopt},
      {"no signature", R"({"version": "0.9.4", "url": "https://h/b"})", false, std::nullopt},
      {"signature not base64", R"({"version": "0.9.4", "url": "https://h/b", "signature": "%%%"})", false,
       std::nullopt},
      {"no version", R"({"url": "https://h/b", "signature": ")" + sig + R"("})", false, std::nullopt},
      {"not an object", "[1]", false, std::nullopt},
      {"not JSON", "<html>", false, std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<std::optional<OfferedUpdate>> got = ParseReleaseDocument(c.doc, kDesktopVersion);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? "" : got.status().message());
    if (!got.ok()) continue;
    ASSERT_EQ(got->has_value(), c.version.has_value()) << c.name;
    // This tests the optional inside the result, not the result itself; without it the rows that
    // offer nothing would dereference an empty optional below.
    if (!*got) continue;
    EXPECT_EQ((*got)->version, *c.version) << c.name;
    EXPECT_EQ((*got)->url, c.url) << c.name;
    EXPECT_THAT((*got)->signature, ::testing::StartsWith("untrusted comment: x\n")) << c.name;
  }
}

// The running version is 0.9.3 and the offer is 0.9.5. The expected file name is the last path
// segment of the URL without its query, so "?x=1" must not take part in the comparison. The
// offer's signature stays empty because this check works on a comment that is already verified.
TEST(TrustedComment, NamesFileAndNewerVersion) {
  OfferedUpdate offer{"0.9.5", "https://h/download/tarnwick-desktop_0.9.5_linux-x86_64.tar.gz?x=1", ""};
  struct Case {
    const char* name;
    std::string trusted;
    const char* error;  // nullptr: accepted
  };
  // The version rows pin the order of the two rules. 0.9.2 and 0.9.3 also differ from the offered
  // 0.9.5, but must be reported as not newer than the running version; 0.9.4 passes that rule and
  // fails only on equality. The row with a v also shows that a space separates fields as well as a
  // tab, and that v0.9.5 equals 0.9.5.
  const Case cases[] = {
      {"file and version", "timestamp:1\tfile:tarnwick-desktop_0.9.5_linux-x86_64.tar.gz\tversion:0.9.5",
       nullptr},
      {"with a v", "file:tarnwick-desktop_0.9.5_linux-x86_64.tar.gz version:v0.9.5", nullptr},
      {"older signed release behind a newer claim",
       "file:tarnwick-desktop_0.9.5_linux-x86_64.tar.gz\tversion:0.9.2", "not newer than 0.9.3"},
      {"the running version", "file:tarnwick-desktop_0.9.5_linux-x86_64.tar.gz\tversion:0.9.3",
       "not newer than 0.9.3"},
      {"newer but not the offered", "file:tarnwick-desktop_0.9.5_linux-x86_64.tar.gz\tversion:0.9.4",
       "not the offered 0.9.5"},
      {"another file", "file:other.tar.gz\tversion:0.9.5", "for another file (other.tar.gz)"},
      {"minisign's default comment", "timestamp:1\tfile:tarnwick-desktop_0.9.5_linux-x86_64.tar.gz\thashed",
       "names no version"},
      {"nothing", "", "none named"},
  };
  for (const Case& c : cases) {
    base::Status st = CheckTrustedComment(c.trusted, offer, kDesktopVersion);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
    } else {
      EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.name;
    }
  }
}

// The flag opens plain http for loopback hosts only, and https needs no flag. The host has to
// match as a whole: 127.0.0.1.evil.example begins like the loopback address but is another host,
// so a prefix comparison would wrongly accept it. A URL without a host is refused even with https.
TEST(UpdateURL, HttpsOrLoopbackInTests) {
  struct Case {
    const char* url;
    bool loopback_ok;
    bool ok;
  };
  const Case cases[] = {
      {"https://releases.example/api/desktop/latest", false, true},
      {"http://releases.example/api/desktop/latest", false, false},
      {"http://releases.example/api/desktop/latest", true, false},
      {"http://127.0.0.1:8080/api", false, false},
      {"http://127.0.0.1:8080/api", true, true},
      {"http://localhost:9/x", true, true},
      {"http://127.0.0.1.evil.example/x", true, false},
      {"http://localhost.evil.example/x", true, false},
      {"file:///etc/passwd", true, false},
      {"https://", false, false},
      {"", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckUpdateURL(c.url, c.loopback_ok).ok(), c.ok) << c.url;
}

// Each configuration is built so that one particular complaint must come back, which also fixes
// part of the order of the checks in Create.
TEST(UpdaterSettings, RefusedWithoutUsableEndpointOrKey) {
  UpdaterConfig no_key;
  no_key.endpoint = "https://releases.example/api/desktop/latest";
  EXPECT_THAT(Updater::Create(no_key).status().message(), HasSubstr("no update signing key"));
  UpdaterConfig http = no_key;
  // The loopback flag is still false here, so http is refused even for 127.0.0.1. The key "x" is
  // no usable key either, yet the message must be about the address: the endpoint is checked
  // before the key is parsed.
  http.endpoint = "http://127.0.0.1:1/api";
  http.public_key = "x";
  EXPECT_THAT(Updater::Create(http).status().message(), HasSubstr("not an https address"));
  // Copied from no_key and not from http, so the endpoint is acceptable and only the key can be
  // the reason.
  UpdaterConfig bad_key = no_key;
  bad_key.public_key = "bm90IGEga2V5";
  EXPECT_THAT(Updater::Create(bad_key).status().message(), HasSubstr("public key"));
}

// An application folder of stand-in programs, a signed installer of a new
// one, the release service, and a stand-in server that notes its SIGTERM.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TW_REQUIRE_PREREQ(testkit::HaveMinisign(), "minisign is not installed");
    key_ = testkit::SigningKey::Make(dir_, "release");
    // The application gets a parent folder of its own because the updater unpacks and swaps beside
    // it, and the tests list that parent afterwards. The parent is set to 0755 explicitly, since
    // an installation is refused when other users may write to it.
    app_ = dir_.Mkdir("apps/Tarnwick");
    ::chmod(dir_.File("apps").c_str(), 0755);
    WriteProgram(app_ + "/tarnwick-desktop", "echo old-wrapper");
    WriteProgram(app_ + "/tarnwick", "echo old-server");
  }

  // `path` must lie under the temporary directory: Write takes a relative path, so the directory's
  // own path and the slash after it are cut off. With a directory "/tmp/d", "/tmp/d/apps/x"
  // becomes "apps/x".
  void WriteProgram(const std::string& path, const std::string& body) {
    dir_.Write(path.substr(dir_.path().size() + 1), "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }

  // A signed installer of the new application, offered as `claimed`.
  void Publish(const std::string& claimed, const std::string& signed_version,
               const std::map<std::string, std::string>& programs = {}) {
    // The file name follows the claimed version, also when the signed version differs. The name in
    // the trusted comment therefore matches the URL, and a refusal can come only from the version.
    const std::string name = "tarnwick-desktop_" + claimed + "_linux-x86_64.tar.gz";
    const std::string path = dir_.File(name);
    std::map<std::string, std::string> files = programs;
    if (files.empty()) {
      // The default wrapper writes its arguments to a file, which lets a test see that the restart
      // reached the new program and what it was given.
      files = {{"tarnwick-desktop", "echo new-wrapper \"$@\" > " + dir_.File("restarted")},
               {"tarnwick", "echo new-server"}};
    }
    testkit::WriteInstaller(path, files);
    // The signature covers the finished archive, so this has to follow WriteInstaller, and the
    // service must serve the same bytes.
    const std::string sig = key_.Sign(path, "timestamp:1\tfile:" + name + "\tversion:" + signed_version);
    service_.AddFile(name, testutil::ReadFile(path));
    service_.Offer(claimed, name, sig);
  }

  Updater Make() {
    UpdaterConfig c;
    c.endpoint = service_.Endpoint();
    c.public_key = key_.PublicKeyText();
    c.app_dir = app_;
    c.allow_loopback_http = true;
    // current_version keeps its default, so the updater runs as 0.9.3. The check below is an
    // EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
    base::Result<Updater> u = Updater::Create(c);
    EXPECT_TRUE(u.ok()) << u.status().message();
    return std::move(u).value();
  }

  // A stand-in server running from the application folder that notes a
  // SIGTERM and ends on it.
  std::unique_ptr<Sidecar> StartServer() {
    const std::string note = dir_.File("term");
    // A shell runs its trap only after the current foreground command has ended, so the short
    // sleep in the loop lets it answer a SIGTERM within about 50 ms. The note is appended, so a
    // second signal or a second server would show as another line.
    const std::string script =
        dir_.Write("server.sh", "#!/bin/sh\ntrap 'echo term >> " + note +
                                    "; exit 0' TERM\necho ready\nwhile :; do sleep 0.05; done\n");
    ::chmod(script.c_str(), 0755);
    base::Result<std::unique_ptr<Sidecar>> s = Sidecar::Start(script, {}, {}, [](SidecarEvent) {});
    EXPECT_TRUE(s.ok());
    // Gives the shell time to install its trap; a SIGTERM before that would end it without a note.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::move(s).value();
  }

  std::string Read(const std::string& rel) { return testutil::ReadFile(app_ + "/" + rel); }

  // Declared first and so destroyed last: the directory outlives the key and the service declared
  // after it.
  testutil::TempDir dir_{"desktop-update"};
  testkit::SigningKey key_;
  testkit::FakeReleaseService service_;
  std::string app_;
};

TEST_F(InstallTest, NewerSignedReleaseInstallsAfterTheServerStoppedAndRestartsIntoIt) {
  Publish("0.9.4", "0.9.4");
  Updater updater = Make();
  base::Result<std::optional<OfferedUpdate>> offer = updater.Check();
  ASSERT_TRUE(offer.ok()) << offer.status().message();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.9.4");

  SidecarState state;
  state.PutChild(StartServer());
  // Taken before the installation, because the stop callback ends this child and the pid is needed
  // afterwards to prove that it is gone.
  const pid_t server = state.ChildPid();
  int starts = 0;
  bool stopped_before_swap = false;
  base::Status st = InstallStoppingSidecar(
      updater, **offer,
      [&] {
        // Reads the folder at the moment the updater asks for the stop. After a swap this file
        // would hold the new server's text, so equality proves that the stop came first.
        stopped_before_swap = Read("tarnwick") == "#!/bin/sh\necho old-server\n";
        state.StopSidecar(std::chrono::seconds(5));
        return true;
      },
      [&] { ++starts; });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(stopped_before_swap) << "the server stopped while the old folder was in place";
  EXPECT_EQ(testutil::ReadFile(dir_.File("term")), "term\n") << "the server got SIGTERM";
  // Signal 0 delivers nothing and only asks whether the process exists. An unreaped child would
  // still count as existing, so a failure here means it has ended and been collected.
  EXPECT_NE(::kill(server, 0), 0);
  EXPECT_EQ(starts, 1);
  EXPECT_THAT(Read("tarnwick"), HasSubstr("new-server"));
  EXPECT_THAT(Read("tarnwick-desktop"), HasSubstr("new-wrapper"));
  EXPECT_FALSE(fs::exists(app_ + ".old"));
  // Nothing of the staging is left beside the folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.File("apps"))) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("Tarnwick"));

  // The restart runs the new wrapper with the same arguments.
  const pid_t child = ::fork();
  // On success RestartInto never returns, and the exit status is that of the new wrapper's script.
  // If it does return, _exit ends the forked copy with 99 without running the rest of the tests or
  // the parent's exit handlers in it.
  if (child == 0) {
    (void)RestartInto(app_, {"--flag", "x"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::ReadFile(dir_.File("restarted")), "new-wrapper --flag x\n");
}

// Every case claims a version above 0.9.3, so Check offers it: the claim is unsigned and is not
// refused at that point. The refusal has to come from DownloadAndInstall, before the stop callback
// runs.
TEST_F(InstallTest, RefusedInstallersLeaveTheOldFolderAndTheServerRunning) {
  testkit::SigningKey stranger = testkit::SigningKey::Make(dir_, "stranger");
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* error;
  };
  const Case cases[] = {
      {"an older signed installer behind a newer claim", [&] { Publish("0.9.9", "0.9.2"); },
       "not newer than 0.9.3"},
      {"signed by another key",
       [&] {
         const std::string name = "tarnwick-desktop_0.9.8_linux-x86_64.tar.gz";
         testkit::WriteInstaller(dir_.File(name), {{"tarnwick-desktop", "true"}, {"tarnwick", "true"}});
         service_.AddFile(name, testutil::ReadFile(dir_.File(name)));
         // File name and version in this comment are right, so the key is the only thing wrong.
         service_.Offer("0.9.8", name, stranger.Sign(dir_.File(name), "file:" + name + "\tversion:0.9.8"));
       },
       "made by another key"},
      {"the file changed after signing",
       [&] {
         const std::string name = "tarnwick-desktop_0.9.7_linux-x86_64.tar.gz";
         testkit::WriteInstaller(dir_.File(name), {{"tarnwick-desktop", "true"}, {"tarnwick", "true"}});
         const std::string sig = key_.Sign(dir_.File(name), "file:" + name + "\tversion:0.9.7");
         std::string bytes = testutil::ReadFile(dir_.File(name));
         // Flips one bit in the middle after signing. The length stays the same, so only the
         // signature check can notice the change.
         bytes[bytes.size() / 2] ^= 0x40;
         service_.AddFile(name, bytes);
         service_.Offer("0.9.7", name, sig);
       },
       "does not match the file"},
      {"an installer without the wrapper",
       [&] {
         // The signature and trusted comment are valid here; the refusal comes from what the
         // archive holds. A non-empty map keeps Publish from adding its default wrapper.
         Publish("0.9.6", "0.9.6", {{"tarnwick", "echo x"}});
       },
       "holds no program tarnwick-desktop"},
      {"an entry that climbs out",
       [&] {
         const std::string name = "tarnwick-desktop_0.9.5_linux-x86_64.tar.gz";
         // This archive is properly signed too, so it gets as far as unpacking, which must refuse
         // the path by itself.
         testutil::WriteArchive(dir_.File(name),
                                {{"../../escaped", "#!/bin/sh\n", testutil::ArchiveEntry::kFile, "", 0755}},
                                /*zip=*/false);
         service_.AddFile(name, testutil::ReadFile(dir_.File(name)));
         service_.Offer("0.9.5", name, key_.Sign(dir_.File(name), "file:" + name + "\tversion:0.9.5"));
       },
       "unpack"},
  };
  for (const Case& c : cases) {
    // The service is shared by all rounds, so each one publishes its own offer before Check asks
    // for it.
    c.publish();
    Updater updater = Make();
    base::Result<std::optional<OfferedUpdate>> offer = updater.Check();
    ASSERT_TRUE(offer.ok() && *offer) << c.name;
    SidecarState state;
    state.PutChild(StartServer());
    const pid_t server = state.ChildPid();
    bool stopped = false;
    base::Status st = InstallStoppingSidecar(
        updater, **offer,
        [&] {
          stopped = true;
          state.StopSidecar(std::chrono::seconds(5));
          return true;
        },
        [] {});
    EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.name;
    EXPECT_FALSE(stopped) << c.name;
    EXPECT_EQ(::kill(server, 0), 0) << c.name << ": the server still runs";
    EXPECT_EQ(Read("tarnwick"), "#!/bin/sh\necho old-server\n") << c.name;
    EXPECT_EQ(Read("tarnwick-desktop"), "#!/bin/sh\necho old-wrapper\n") << c.name;
    // Unpacking happens beside the application folder. From a folder directly in apps,
    // "../../escaped" would land in the temporary directory; from one level deeper it would land
    // in apps. Both places are checked.
    EXPECT_FALSE(fs::exists(dir_.File("escaped"))) << c.name;
    EXPECT_FALSE(fs::exists(dir_.File("apps/escaped"))) << c.name;
    state.StopSidecar(std::chrono::seconds(5));
  }
}

// A directory can't be renamed onto a non-empty one, so a file inside Tarnwick.old makes the first
// move fail. It is planted in the stop callback, which runs right before the swap, so the download
// and the verification have already succeeded by then.
TEST_F(InstallTest, AFailedSwapPutsTheOldFolderBackAndStartsTheServerAgain) {
  Publish("0.9.4", "0.9.4");
  Updater updater = Make();
  base::Result<std::optional<OfferedUpdate>> offer = updater.Check();
  ASSERT_TRUE(offer.ok() && *offer);
  SidecarState state;
  state.PutChild(StartServer());
  std::unique_ptr<Sidecar> restarted;
  base::Status st = InstallStoppingSidecar(
      updater, **offer,
      [&] {
        state.StopSidecar(std::chrono::seconds(5));
        // Something takes the old folder's place for the swap: the move aside fails.
        dir_.Write("apps/Tarnwick.old/keep", "x");
        return true;
      },
      [&] { state.PutChild(StartServer()); });
  EXPECT_THAT(st.message(), HasSubstr("move"));
  // The stop callback ended the first server, so a live child here can only be the one that the
  // start callback put in after the failed swap.
  EXPECT_GT(state.ChildPid(), 0) << "the server runs again";
  EXPECT_EQ(::kill(state.ChildPid(), 0), 0);
  EXPECT_EQ(Read("tarnwick"), "#!/bin/sh\necho old-server\n");
  state.StopSidecar(std::chrono::seconds(5));
}

// The parent folder is opened to everyone only after Check has succeeded, so the refusal must come
// from the installation looking at the permissions itself.
TEST_F(InstallTest, AFolderOthersMayWriteIsNotReplaced) {
  Publish("0.9.4", "0.9.4");
  Updater updater = Make();
  base::Result<std::optional<OfferedUpdate>> offer = updater.Check();
  ASSERT_TRUE(offer.ok() && *offer);
  ::chmod(dir_.File("apps").c_str(), 0777);
  base::Status st = updater.DownloadAndInstall(**offer, [] {});
  EXPECT_THAT(st.message(), HasSubstr("may be changed by other users"));
  ::chmod(dir_.File("apps").c_str(), 0755);
  // The permissions are examined before anything is fetched: the refusal costs no download.
  EXPECT_EQ(service_.downloads(), 0);
}

}  // namespace
}  // namespace tarnwick::desktop
