/*
 * Tests ScriptBridge, which takes messages from the page's script and checks them in a fixed
 * order: the invocation key, the calling page's origin, the bridge's own ShellOperations under the
 * permission table, and only then the dispatcher callback. Each message gets exactly one reply
 * through its ReplyHandle unless the dispatcher takes the call. The fixture records every name the
 * dispatcher sees and keeps the single call it takes, get_disk_overview, so a test can tell which
 * stage answered. InvocationKey and bridge_script are checked on their own at the end.
 */
#include "shell/script_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace qv::shell {
namespace {

using app::Json;

// deliveries counts replies, so a test can show a message was answered exactly once and not twice.
struct Captured {
    std::optional<app::CommandReply> reply;
    int deliveries = 0;
};

// Writes into a Captured owned by the caller; each delivery overwrites the reply and increments
// the count.
class CapturingSink final : public app::ReplySink {
  public:
    explicit CapturingSink(Captured& out) : out_(out) {}
    void deliver(app::CommandReply reply) override {
        out_.reply = std::move(reply);
        ++out_.deliveries;
    }

  private:
    Captured& out_;
};

// 64 characters, the same length as a generated key; every message carries it unless a test passes
// another.
const std::string kKey(64, 'a');
// A page inside the app's own origin, used as the calling page by default.
const std::string own_page = std::string(app_origin) + "/index.html";

class ScriptBridgeTest : public ::testing::Test {
  protected:
    // Only plugin:app|version and plugin:process|restart are granted to window "main"; set_title
    // is registered but not granted and restart granted but not registered, which gives the
    // separate outcomes tested below.
    ScriptBridgeTest()
        : permissions_(
              {config::PermissionEntry{"plugin:app|version", "main", config::Origin::local},
               config::PermissionEntry{"plugin:process|restart", "main", config::Origin::local}}),
          bridge_(InvocationKey(kKey), operations_, permissions_, "main",
                  [this](app::CommandCall& call) {
                      // Every name reaching the dispatcher is recorded first, so an empty list
                      // shows an earlier stage answered.
                      dispatched_.push_back(call.name);
                      // Returning false means no handler took the call; the tests expect the
                      // bridge to answer "Command <name> not found" itself.
                      if (call.name != "get_disk_overview") return false;
                      // The call is kept with its reply handle instead of being answered, so
                      // nothing reaches the sink.
                      taken_ = std::move(call);
                      return true;
                  }) {
        operations_.add("plugin:app|version", [](const Json&, app::ReplyHandle reply) {
            std::move(reply).send(app::CommandReply::success("1.0.4"));
        });
        operations_.add("plugin:window|set_title", [](const Json&, app::ReplyHandle reply) {
            std::move(reply).send(app::CommandReply::success(nullptr));
        });
    }

    // Delivers one message as if sent from the page at uri and returns whatever the sink received
    // during receive.
    Captured send(const Json& message, std::string_view uri = own_page) {
        Captured out;
        bridge_.receive(message, uri, app::ReplyHandle(std::make_unique<CapturingSink>(out)));
        return out;
    }

    static Json call(std::string cmd, Json args = Json::object(), std::string key = kKey) {
        return Json{{"cmd", std::move(cmd)}, {"key", std::move(key)}, {"args", std::move(args)}};
    }

    ShellOperations operations_;
    config::PermissionTable permissions_;
    ScriptBridge bridge_;
    std::vector<std::string> dispatched_;
    std::optional<app::CommandCall> taken_;
};

// A wrong, shortened, lengthened or empty key, a missing or non-string key, and messages that are
// not objects each get one refusal mentioning the invocation key, and none reaches the dispatcher.
TEST_F(ScriptBridgeTest, RefusesAMessageWithoutTheRightKeyBeforeAnythingElse) {
    const std::vector<Json> bad = {
        call("get_disk_overview", Json::object(), std::string(64, 'b')),
        call("get_disk_overview", Json::object(), kKey.substr(1)),
        call("get_disk_overview", Json::object(), kKey + "a"),
        call("get_disk_overview", Json::object(), ""),
        Json{{"cmd", "get_disk_overview"}, {"args", Json::object()}},
        Json{{"cmd", "get_disk_overview"}, {"key", 12}},
        Json("get_disk_overview"),
        Json(),
        Json::array({kKey}),
    };
    for (const auto& message : bad) {
        auto out = send(message);
        ASSERT_TRUE(out.reply) << message.dump();
        EXPECT_FALSE(out.reply->ok) << message.dump();
        EXPECT_THAT(out.reply->value.get<std::string>(), ::testing::HasSubstr("invocation key"));
        EXPECT_EQ(out.deliveries, 1);
    }
    EXPECT_TRUE(dispatched_.empty());
}

TEST_F(ScriptBridgeTest, RefusesACallFromAnotherOrigin) {
    std::string shouted(app_origin);
    // The uppercased origin must also be refused, so the comparison is case-sensitive.
    for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& uri :
         {std::string("https://localhost/index.html"), std::string(app_origin) + ".evil/x",
          std::string("quorvanel://evil/index.html"), std::string(app_origin) + ":8080/",
          shouted + "/index.html", std::string("about:blank"), std::string()}) {
        auto out = send(call("get_disk_overview"), uri);
        ASSERT_TRUE(out.reply) << uri;
        EXPECT_FALSE(out.reply->ok);
        EXPECT_THAT(out.reply->value.get<std::string>(), ::testing::HasSubstr("own page")) << uri;
    }
    EXPECT_TRUE(dispatched_.empty());
    // The bare origin, with a slash, or with a path, query and fragment, all count as the app's
    // own.
    for (const std::string& uri : {std::string(app_origin), std::string(app_origin) + "/",
                                   std::string(app_origin) + "/index.html?x#y"})
        EXPECT_TRUE(is_app_origin(uri)) << uri;
}

TEST_F(ScriptBridgeTest, AnswersItsOwnVersionOperationWithoutTheDispatcher) {
    auto out = send(call("plugin:app|version"));
    ASSERT_TRUE(out.reply);
    EXPECT_TRUE(out.reply->ok);
    EXPECT_EQ(out.reply->value, Json("1.0.4"));
    EXPECT_TRUE(dispatched_.empty());
}

// set_title (registered, not granted) and close (neither) get the not-allowed text, while restart
// (granted, not registered) gets "not found"; none reaches the dispatcher.
TEST_F(ScriptBridgeTest, ShellOperationsNeedTheWindowsGrantAndNeverReachTheDispatcher) {
    struct Case {
        std::string name, error;
    };
    for (const auto& c :
         {Case{"plugin:window|set_title", config::not_allowed_text("plugin:window|set_title")},
          Case{"plugin:window|close", config::not_allowed_text("plugin:window|close")},
          Case{"plugin:process|restart", "Command plugin:process|restart not found"}}) {
        auto out = send(call(c.name, Json{{"value", "x"}}));
        ASSERT_TRUE(out.reply) << c.name;
        EXPECT_FALSE(out.reply->ok);
        EXPECT_EQ(out.reply->value.get<std::string>(), c.error);
    }
    EXPECT_TRUE(dispatched_.empty());
}

TEST_F(ScriptBridgeTest, PassesOtherNamesToTheDispatcherWithTheirArguments) {
    auto out = send(call("get_disk_overview", Json{{"extra", 1}}));
    // No reply yet: the dispatcher holds the call and its reply handle, so answering is left to
    // it.
    EXPECT_FALSE(out.reply) << "the task answers, not the bridge";
    ASSERT_TRUE(taken_);
    EXPECT_EQ(taken_->name, "get_disk_overview");
    EXPECT_EQ(std::get<Json>(taken_->args), (Json{{"extra", 1}}));
    EXPECT_TRUE(taken_->reply);
}

// Names must match exactly, so case, a trailing space or a prefix fail, and the error repeats the
// received name byte for byte, UTF-8 included; all six first reach the dispatcher.
TEST_F(ScriptBridgeTest, AnswersAnUnknownNameWithTheNameAsReceived) {
    for (std::string name :
         {"Get_disk_overview", "get_disk_overview ", "get_disk", "", "plugin", "caf\xc3\xa9"}) {
        auto out = send(call(name));
        ASSERT_TRUE(out.reply) << name;
        EXPECT_FALSE(out.reply->ok);
        EXPECT_EQ(out.reply->value.get<std::string>(), "Command " + name + " not found");
        EXPECT_EQ(out.deliveries, 1);
    }
    EXPECT_EQ(dispatched_.size(), 6u);
}

TEST_F(ScriptBridgeTest, ACallWithoutANameOrArgumentsIsStillAnsweredOnce) {
    // A non-string cmd is refused before dispatch, while a missing args field reaches the
    // dispatcher as JSON null rather than an empty object.
    auto unnamed = send(Json{{"key", kKey}, {"cmd", 5}});
    ASSERT_TRUE(unnamed.reply);
    EXPECT_FALSE(unnamed.reply->ok);
    EXPECT_TRUE(dispatched_.empty());

    send(Json{{"key", kKey}, {"cmd", "get_disk_overview"}});
    ASSERT_TRUE(taken_);
    EXPECT_TRUE(std::get<Json>(taken_->args).is_null());
}

// generate gives 64 lowercase hex characters and a different value each call; matches accepts only
// the key's exact text.
TEST(InvocationKeyTest, IsRandomPerRunAndMatchesOnlyItself) {
    auto a = InvocationKey::generate();
    auto b = InvocationKey::generate();
    EXPECT_EQ(a.text().size(), 64u);
    EXPECT_EQ(a.text().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.text(), b.text());
    EXPECT_TRUE(a.matches(a.text()));
    EXPECT_FALSE(a.matches(b.text()));
    EXPECT_FALSE(InvocationKey("").matches(""));
}

// The script injected into the page must embed the key as a quoted string and name the message
// handler and global checked below.
TEST(BridgeScriptTest, CarriesTheKeyAndTheHandlerName) {
    auto script = bridge_script(InvocationKey(kKey));
    EXPECT_THAT(script, ::testing::HasSubstr("\"" + kKey + "\""));
    EXPECT_THAT(script, ::testing::HasSubstr("window.webkit.messageHandlers.quorvanel"));
    EXPECT_THAT(script, ::testing::HasSubstr("__QUORVANEL_IPC__"));
}

}  // namespace
}  // namespace qv::shell
