// Scratch directories of the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace ns48::testing {

// A fresh directory under the system's temporary directory. Its `work()`
// subdirectory is the programs' working directory and holds only what they
// and the test put there. Removed with everything in it at scope exit, also
// after make_work_read_only().
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& work() const { return work_; }
  fs::path operator/(const std::string& name) const { return work_ / name; }

  // Writes `content` to the file `name` of the working directory.
  void put(const std::string& name, const std::string& content) const;
  // The content of the file `name` of the working directory.
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const;
  // The names in the working directory.
  std::set<std::string> listing() const;

  // Lets everyone read and enter the working directory, and nobody write to it.
  void make_work_read_only() const;

  // Runs `program` with `args` in the working directory.
  RunResult run(const std::string& program, const std::vector<std::string>& args) const;

  // As run(), as an ordinary user, whom permission bits stop: the test's
  // own user, or "nobody" when the test runs as root (as in CI). Then a copy
  // of the program in the scratch directory is run, since nobody may not
  // reach the build tree; the scratch directory is opened to all for it.
  RunResult run_unprivileged(const std::string& program, const std::vector<std::string>& args) const;

 private:
  fs::path root_, work_;
};

// Runs each test of a suite inside the working directory of its own Scratch.
class InScratchDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  Scratch scratch_;
  fs::path home_;
};

}  // namespace ns48::testing
