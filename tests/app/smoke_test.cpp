/*
 * Checks that Qt runs these tests without a real display.
 */
#include <gtest/gtest.h>

#include <QApplication>

TEST(AppTests, RunOnTheOffscreenPlatform) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
}
