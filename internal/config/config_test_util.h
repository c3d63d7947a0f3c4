// Test fixture for the configuration package: a temporary home and data
// directory, and an environment cleared of every variable the loaders read,
// restored afterwards.
#ifndef TARNWICK_INTERNAL_CONFIG_CONFIG_TEST_UTIL_H_
#define TARNWICK_INTERNAL_CONFIG_CONFIG_TEST_UTIL_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/parser/registry.h"

namespace tarnwick::config::testing {

// Changes environment variables for as long as the object lives. Set and Unset both record the old
// state first, and the destructor puts it back, keeping a variable that was unset apart from one
// that was empty.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Remember(const std::string& name) {
    // Only the first state seen is kept: with HOME=/a, setting /b and then /c still restores /a,
    // where a second recording would have saved /b.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty also needs Exists.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names are sorted because readdir promises no order. A directory that cannot be opened gives
// an empty list.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A home directory in a fresh temporary directory, with the data directory
// at <home>/data (not created). Log lines go to <tmp>/test.log.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-config-XXXXXX";
    // mkdtemp fills in the X characters in place, so tmpl must be a writable array and is copied
    // to root_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    data_dir_ = home_ + "/data";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    for (const auto& def : parser::AgentRegistry()) env_.Unset(def.env_var);
    for (const char* name : {"TARNWICK_PG_URL", "TARNWICK_PG_SCHEMA", "TARNWICK_PG_MACHINE",
                             "TARNWICK_PG_ALLOW_INSECURE", "TARNWICK_WORKOS_CLIENT_ID",
                             "TARNWICK_CORVANE_URL", "TARNWICK_WORKOS_URL", "TARNWICK_AGENT_SERVICE_URL", "TARNWICK_AUTH_TOKEN"}) {
      env_.Unset(name);
    }
    env_.Set("HOME", home_);
    env_.Set("TARNWICK_DATA_DIR", data_dir_);
    log_path_ = root_ + "/test.log";
    ASSERT_TRUE(base::SetLogOutputFile(log_path_).ok());
  }
  void TearDown() override {
    // Logging leaves test.log before the tree that holds it is deleted.
    base::SetLogOutputStderr();
    std::error_code ec;
    // With an error_code, a failed removal does not throw and does not fail the test.
    std::filesystem::remove_all(root_, ec);
  }

  std::string ConfigPath() const { return data_dir_ + "/config.toml"; }
  void WriteConfig(const std::string& text) {
    ::mkdir(data_dir_.c_str(), 0700);
    WriteFile(ConfigPath(), text);
  }
  std::string LogText() const { return ReadFile(log_path_); }

  // Restored when the fixture is destroyed, which gtest does after TearDown, so cleanup still sees
  // the temporary HOME.
  ScopedEnv env_;
  std::string root_, home_, data_dir_, log_path_;
};

}  // namespace tarnwick::config::testing

#endif  // TARNWICK_INTERNAL_CONFIG_CONFIG_TEST_UTIL_H_
