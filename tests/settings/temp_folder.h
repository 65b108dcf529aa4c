#pragma once
// A fresh folder per test under the system's temporary directory, removed afterwards, so
// no test touches the working directory's settings file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kalvex::testing_support {

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kalvex-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        file_ = folder_ / "Kalvex.ini";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void writeFile(const std::string& content) const {
        std::ofstream(file_, std::ios::binary) << content;
    }
    std::string readFile() const {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::filesystem::path folder_;
    std::filesystem::path file_;
};

}  // namespace kalvex::testing_support
