/*
 * Gives a test its own new folder under the system temp directory, and deletes that folder and
 * everything in it when the object is destroyed.
 */
#pragma once
// A fresh folder for one test, removed afterwards.
#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace nimbra::test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // The counter keeps names from one process apart, and the random number separates names across
    // processes.
    path_ = base / ("nimbra-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbra::test
