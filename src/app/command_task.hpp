#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio.hpp>

#include "app/command_args.hpp"
#include "app/command_call.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"

namespace qv::app {

// A command's own step in its task, before the hand-over to the blocking pool: it gets the read
// arguments and gives the work's input, or an error text that becomes the reply.
template <class F>
struct BeforeStep {
    F run;
};
// A command's own step after the wait: it turns the work's value into the result.
template <class F>
struct AfterStep {
    F run;
};

template <class F>
BeforeStep<F> before(F f) {
    return {std::move(f)};
}
template <class F>
AfterStep<F> after(F f) {
    return {std::move(f)};
}

// Sends exactly one reply: a task torn down before replying answers as cancelled.
class OneReply {
  public:
    OneReply(ReplyHandle handle, std::uint64_t task) : handle_(std::move(handle)), task_(task) {}
    OneReply(OneReply&& other) noexcept = default;
    OneReply& operator=(OneReply&&) = delete;
    ~OneReply();

    void send(CommandReply reply);
    void fail(std::string text) { send(CommandReply::failure(std::move(text))); }

  private:
    ReplyHandle handle_;
    std::uint64_t task_;
};

std::string task_join_error_text(const JoinError& error);

namespace detail {

struct NoStep {};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};

// A step's or work's return value as std::expected<value, text>; void becomes std::monostate.
template <class T>
auto to_outcome(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (is_expected<D>::value) {
        static_assert(std::is_convertible_v<typename D::error_type, std::string>,
                      "a command's error must be a text");
        using V = std::conditional_t<std::is_void_v<typename D::value_type>, std::monostate,
                                     typename D::value_type>;
        using Outcome = std::expected<V, std::string>;
        if (!v) return Outcome(std::unexpect, std::string(std::move(v).error()));
        if constexpr (std::is_void_v<typename D::value_type>) {
            return Outcome(std::monostate{});
        } else {
            return Outcome(std::move(*v));
        }
    } else {
        return std::expected<D, std::string>(std::forward<T>(v));
    }
}

template <class F, class Input>
decltype(auto) call_with(F& f, Input&& input) {
    if constexpr (is_tuple<std::remove_cvref_t<Input>>::value) {
        return std::apply(f, std::forward<Input>(input));
    } else if constexpr (std::is_same_v<std::remove_cvref_t<Input>, std::monostate>) {
        return f();
    } else {
        return f(std::forward<Input>(input));
    }
}

template <class F, class Input>
auto run_step(F& f, Input&& input) {
    if constexpr (std::is_same_v<F, NoStep>) {
        return std::expected<std::remove_cvref_t<Input>, std::string>(std::forward<Input>(input));
    } else if constexpr (std::is_void_v<decltype(call_with(f, std::forward<Input>(input)))>) {
        call_with(f, std::forward<Input>(input));
        return std::expected<std::monostate, std::string>();
    } else {
        return to_outcome(call_with(f, std::forward<Input>(input)));
    }
}

// A list that writes itself as rows (write_json_rows, found by ADL) skips the JSON value.
template <class T>
concept WritesJsonRows = requires(std::string& out, const T& value) {
    write_json_rows(out, value);
};

// Records write through their to_json (found by ADL); nothing at all is null.
template <class T>
CommandReply success_reply(const T& value) {
    if constexpr (std::is_same_v<T, std::monostate>) {
        return CommandReply::success(nullptr);
    } else if constexpr (WritesJsonRows<T>) {
        std::string text;
        write_json_rows(text, value);
        return CommandReply::success_rows(std::move(text));
    } else {
        return CommandReply::success(Json(value));
    }
}

template <class Work, class Input>
struct BlockingWork {
    Work work;
    Input input;
    decltype(auto) operator()() { return call_with(work, std::move(input)); }
};

template <class Keys, class Before, class Work, class After>
struct CommandSteps {
    Keys keys;
    Before before;
    Work work;
    After after;
};

template <class Keys, class Before, class Work, class After>
asio::awaitable<void> command_task(CommandSteps<Keys, Before, Work, After> steps, CommandCall call,
                                   OneReply reply, Runtime& runtime, std::uint64_t task) {
    try {
        auto args = read_args(call.name, call.args, steps.keys);
        call.args = CallArgs{};
        if (!args) {
            reply.fail(std::move(args.error()));
            co_return;
        }
        auto input = run_step(steps.before, std::move(*args));
        if (!input) {
            reply.fail(std::move(input.error()));
            co_return;
        }
        // Named, not temporaries: GCC 12 mishandles temporaries inside a co_await expression.
        BlockingWork<Work, typename decltype(input)::value_type> job{std::move(steps.work),
                                                                     std::move(*input)};
        auto blocking = runtime.run_blocking(std::move(job));
        auto joined = co_await std::move(blocking);
        if (!joined) {
            reply.fail(task_join_error_text(joined.error()));
            co_return;
        }
        auto value = to_outcome(std::move(*joined));
        if (!value) {
            reply.fail(std::move(value.error()));
            co_return;
        }
        auto result = run_step(steps.after, std::move(*value));
        if (!result) {
            reply.fail(std::move(result.error()));
            co_return;
        }
        CommandReply answer;
        try {
            answer = success_reply(*result);
        } catch (const std::exception& e) {
            reply.fail(fmt::format("failed to write the result of command {} as JSON: {}",
                                   call.name, e.what()));
            co_return;
        }
        reply.send(std::move(answer));
    } catch (...) {
        // A failure in the task's own steps is answered like one in the blocking work.
        reply.fail(task_join_error_text(join_error_from_current_exception(task)));
    }
}

template <class Keys, class Before, class Work, class After>
CommandRow make_row(std::string_view name, CommandSteps<Keys, Before, Work, After> steps) {
    return CommandRow{
        std::string(name), [steps = std::move(steps)](CommandCall&& call, Runtime& runtime) {
            const std::uint64_t task = runtime.next_task_id();
            // The reply goes into the task's frame, so a task that never runs
            // (it could not be started) still answers, as cancelled.
            OneReply reply(std::move(call.reply), task);
            try {
                runtime.spawn(
                    command_task(steps, std::move(call), std::move(reply), runtime, task));
            } catch (...) {
            }
        }};
}

}  // namespace detail

// One row of a command table: its name, its argument keys (read in this order), an optional
// step before the hand-over, the work run on the blocking pool, an optional step after it.
template <class Keys, class Work>
CommandRow command_row(std::string_view name, Keys arg_keys, Work work) {
    return detail::make_row(name, detail::CommandSteps<Keys, detail::NoStep, Work, detail::NoStep>{
                                      std::move(arg_keys), {}, std::move(work), {}});
}
template <class Keys, class B, class Work>
CommandRow command_row(std::string_view name, Keys arg_keys, BeforeStep<B> first, Work work) {
    return detail::make_row(name,
                            detail::CommandSteps<Keys, B, Work, detail::NoStep>{
                                std::move(arg_keys), std::move(first.run), std::move(work), {}});
}
template <class Keys, class Work, class A>
CommandRow command_row(std::string_view name, Keys arg_keys, Work work, AfterStep<A> last) {
    return detail::make_row(name,
                            detail::CommandSteps<Keys, detail::NoStep, Work, A>{
                                std::move(arg_keys), {}, std::move(work), std::move(last.run)});
}
template <class Keys, class B, class Work, class A>
CommandRow command_row(std::string_view name, Keys arg_keys, BeforeStep<B> first, Work work,
                       AfterStep<A> last) {
    return detail::make_row(
        name, detail::CommandSteps<Keys, B, Work, A>{std::move(arg_keys), std::move(first.run),
                                                     std::move(work), std::move(last.run)});
}

}  // namespace qv::app
