// What the tests that start the fake copy tool share: each test gets a folder
// of its own, made the working directory, holding the tool as crane.exe; the
// tool's record of its runs is read back from there.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace downloader::testing {

// One run of the fake tool, as it wrote it down.
struct ToolRun {
  std::vector<std::string> args;
  std::vector<std::string> environment;
  std::string input;
  std::map<std::string, std::string> facts;  // the other lines, by their first word
  std::string ending;
};

// Undoes the tool's "%XX" escapes.
inline std::string unescape(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

inline std::vector<ToolRun> parseRecord(const std::string& text) {
  std::vector<ToolRun> runs;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : unescape(line.substr(blank + 1));
    if (key == "run") runs.emplace_back();
    if (runs.empty() || key == "run" || key == "end") continue;
    ToolRun& run = runs.back();
    if (key == "arg") run.args.push_back(value);
    else if (key == "env") run.environment.push_back(value);
    else if (key == "stdin") run.input = value;
    else if (key == "ending") run.ending = value;
    else run.facts[key] = value;
  }
  return runs;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class FakeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = std::filesystem::current_path();
    std::random_device random;
    folder = std::filesystem::temp_directory_path() /
             ("downloader-copy-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(FAKE_TOOL_PATH, folder / "crane.exe");
    std::filesystem::current_path(folder);
  }

  void TearDown() override {
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Lines of "ENDING" or "ENDING SOURCE" (see tests/fake_tool/fake_crane.cpp).
  void chooseEnding(const std::string& rules) { writeFile(folder / "fake-crane-exit", rules); }

  std::vector<ToolRun> runs() const { return parseRecord(readFile(folder / "fake-crane-record.txt")); }

  std::filesystem::path folder;

 private:
  std::filesystem::path previous;
};

}  // namespace downloader::testing
