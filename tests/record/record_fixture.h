/*
 * Makes a freshly named folder in SetUp and deletes it in TearDown, so files named through Path
 * never clash between tests; a derived SetUp must call this one first.
 */
#pragma once
// A temporary folder for record files, removed with the test.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

class RecordDir : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/quorvel-record-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};
