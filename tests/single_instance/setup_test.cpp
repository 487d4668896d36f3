/*
 * Checks setup_app and the second-instance handlers against a fake AppHandle whose window lookup
 * records each label asked for and returns one mocked Window or null. setup_app is expected to do
 * four things: pass the app's default icon to the window named "main" without copying its pixels,
 * hand back the window's error as its own, reject an icon whose byte count is not width times
 * height times four before the window is touched, and succeed untouched when the icon or the
 * window is absent. The handlers are expected to show, restore and focus "main" in that order,
 * whatever each step returns.
 */
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/setup.hpp"

namespace {

using qv::app::setup_app;
using qv::shell::AppHandle;
using qv::shell::Window;
using qv::shell::WindowIcon;
using testing::_;
using testing::InSequence;
using testing::Return;

using Result = std::expected<void, std::string>;

class FakeWindow : public Window {
  public:
    MOCK_METHOD(Result, show, (), (override));
    MOCK_METHOD(Result, unminimize, (), (override));
    MOCK_METHOD(Result, set_focus, (), (override));
    MOCK_METHOD(Result, set_icon, (const WindowIcon&), (override));
};

class FakeApp : public AppHandle {
  public:
    Window* get_window(std::string_view label) override {
        looked_up.emplace_back(label);
        return window;
    }
    std::optional<WindowIcon> default_window_icon() const override { return icon; }

    Window* window = nullptr;
    std::optional<WindowIcon> icon;
    std::vector<std::string> looked_up;
};

// Zero-filled RGBA pixels for a 32 by 32 icon: 32 * 32 * 4 = 4096 bytes, the size every valid case
// pairs with 32 by 32.
const std::array<std::uint8_t, 32 * 32 * 4> kPixels{};

TEST(SetupApp, SetsTheDefaultIconOnMain) {
    FakeWindow w;
    FakeApp app;
    app.window = &w;
    app.icon = WindowIcon{kPixels, 32, 32};
    EXPECT_CALL(w, set_icon(_)).WillOnce([](const WindowIcon& icon) {
        // The same data pointer shows that the icon reaches set_icon as a view of kPixels, not a
        // copy.
        EXPECT_EQ(icon.rgba.data(), kPixels.data());
        EXPECT_EQ(icon.rgba.size(), 4096u);
        EXPECT_EQ(icon.width, 32u);
        EXPECT_EQ(icon.height, 32u);
        return Result{};
    });
    EXPECT_TRUE(setup_app(app).has_value());
    EXPECT_EQ(app.looked_up, std::vector<std::string>{"main"});
}

TEST(SetupApp, FailedSettingIsTheHooksError) {
    FakeWindow w;
    FakeApp app;
    app.window = &w;
    app.icon = WindowIcon{kPixels, 32, 32};
    EXPECT_CALL(w, set_icon(_)).WillOnce(Return(Result{std::unexpected("no icon for you")}));
    const auto r = setup_app(app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no icon for you");
}

TEST(SetupApp, IconWhoseSizeDoesNotMatchItsPixelsFailsWithoutTouchingTheWindow) {
    struct Case {
        std::size_t bytes;
        std::uint32_t width, height;
    };
    // Each case breaks width * height * 4 == bytes: 32x16 needs 2048, not 4096; 4095 is one byte
    // short of 32x32; 0x0 with no bytes is rejected too, as is a zero width with 4096 bytes.
    const Case cases[] = {{4096, 32, 16}, {4095, 32, 32}, {0, 0, 0}, {4096, 0, 32}};
    for (const auto& c : cases) {
        FakeWindow w;
        FakeApp app;
        app.window = &w;
        app.icon = WindowIcon{std::span(kPixels).first(c.bytes), c.width, c.height};
        EXPECT_CALL(w, set_icon(_)).Times(0);
        const auto r = setup_app(app);
        ASSERT_FALSE(r.has_value()) << c.width << "x" << c.height;
        EXPECT_THAT(r.error(), testing::HasSubstr("invalid icon")) << r.error();
    }
}

TEST(SetupApp, NoIconOrNoWindowSucceedsUntouched) {
    FakeWindow w;
    EXPECT_CALL(w, set_icon(_)).Times(0);
    FakeApp no_icon;
    no_icon.window = &w;
    EXPECT_TRUE(setup_app(no_icon).has_value());
    FakeApp no_window;
    no_window.icon = WindowIcon{kPixels, 32, 32};
    EXPECT_TRUE(setup_app(no_window).has_value());
}

TEST(OnSecondInstance, ShowsRestoresAndFocusesInOrderEvenWhenStepsFail) {
    const Result fail{std::unexpected("nope")};
    // Every combination of failing steps: the later steps still run.
    for (int mask = 0; mask < 8; ++mask) {
        FakeWindow w;
        FakeApp app;
        app.window = &w;
        InSequence order;
        // Bit 0 fails show, bit 1 unminimize and bit 2 set_focus; mask 5 fails show and set_focus,
        // and InSequence still requires all three calls in this order.
        EXPECT_CALL(w, show()).WillOnce(Return(mask & 1 ? fail : Result{}));
        EXPECT_CALL(w, unminimize()).WillOnce(Return(mask & 2 ? fail : Result{}));
        EXPECT_CALL(w, set_focus()).WillOnce(Return(mask & 4 ? fail : Result{}));
        qv::app::on_second_instance_entry(app, {"prog", "x"}, "/home");
        EXPECT_EQ(app.looked_up, std::vector<std::string>{"main"});
    }
}

// With no window set, get_window returns null; the lookup of "main" is still recorded, and nothing
// else is called.
TEST(OnSecondInstance, WithoutMainDoesNothing) {
    FakeApp app;
    qv::app::on_second_instance(app, {}, "");
    EXPECT_EQ(app.looked_up, std::vector<std::string>{"main"});
}

}  // namespace
