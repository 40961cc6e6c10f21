/*
 * Checks the plain startup banner word for word, and the decorated one by its exact tail and the
 * shape of the slogan in front of it. The slogan may change as long as it keeps that shape.
 */
#include "kernel/startup_banner/startup_banner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

TEST(StartupBanner, PlainForm) {
    EXPECT_EQ(kq::startup_banner(false), "[kernel] Zandrel v0.2.0");
}

TEST(StartupBanner, DecoratedForm) {
    std::string banner = kq::startup_banner(true);
    const std::string tail = " \xE2\x80\x94 Zandrel v0.2.0";  // space, em dash, space
    // Must stop the test on failure: with a shorter banner the unsigned subtraction below would
    // wrap and substr would throw.
    ASSERT_GT(banner.size(), tail.size());
    EXPECT_EQ(banner.substr(banner.size() - tail.size()), tail);
    // The slogan: two capitalised words, eleven characters, one apostrophe.
    std::string slogan = banner.substr(0, banner.size() - tail.size());
    ASSERT_EQ(slogan.size(), 11u);
    EXPECT_EQ(std::count(slogan.begin(), slogan.end(), '\''), 1);
    EXPECT_EQ(std::count(slogan.begin(), slogan.end(), ' '), 1);
    EXPECT_NE(slogan.front(), ' ');
    EXPECT_NE(slogan.back(), ' ');
    for (char c : slogan) {
        if (c != '\'' && c != ' ') {
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c))) << slogan;
        }
    }
    EXPECT_EQ(banner.find('\n'), std::string::npos);
}
