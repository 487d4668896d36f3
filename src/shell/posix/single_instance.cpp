// Linux form of the single-instance guard: a per-user flock names the running instance, and a
// Unix socket beside it carries the hand-over text; the second start waits for an answer byte
// that the running instance writes only after its callback has taken the start over. A start
// left without the byte (the running instance is closing) begins again until the lock is its
// own or the copy running by then has taken it over.
#include "shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace qv::shell {

namespace {

constexpr std::size_t kHeader = 8;  // message id, then text length; both little-endian

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// A folder only this user can enter and write in, and not a link to somewhere else.
bool is_private_dir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0 && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// How many names under /tmp a start tries before it runs on its own.
constexpr int kTmpNames = 16;

// A folder whose endpoint's name does not fit a socket's address would hold a lock that no start
// can reach: each would run as a copy of its own.
bool endpoint_fits(std::string_view dir, std::string_view identifier) {
    return dir.size() + 1 + identifier.size() + 4 < sizeof(sockaddr_un{}.sun_path);
}

std::optional<std::string> runtime_dir(std::string_view identifier) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        if (endpoint_fits(xdg, identifier) && is_private_dir(xdg)) return std::string(xdg);
    }
    // /tmp is sticky, so nobody else can swap our folder once it is checked. Another user may
    // have made a folder of our name first (or we left one open to others): the next name is
    // tried, in the same order by every start, so that all of them meet in the same folder.
    const auto tmp_name = [&](int i) {
        return i == 0 ? fmt::format("/tmp/{}-{}", identifier, ::geteuid())
                      : fmt::format("/tmp/{}-{}.{}", identifier, ::geteuid(), i);
    };
    // A folder in the way can be taken away again while a copy runs in the next one: a folder of
    // ours that already holds the lock file is where the starts meet, and stays so, as neither
    // is ever removed.
    for (int i = 0; i < kTmpNames; ++i) {
        const std::string own = tmp_name(i);
        struct stat st {};
        if (endpoint_fits(own, identifier) && is_private_dir(own) &&
            ::lstat(fmt::format("{}/{}-sim", own, identifier).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            return own;
    }
    for (int i = 0; i < kTmpNames; ++i) {
        std::string own = tmp_name(i);
        if (!endpoint_fits(own, identifier)) break;
        if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) break;
        if (is_private_dir(own)) return own;
    }
    return std::nullopt;
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
           cred.uid == ::geteuid();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string current_dir() {
    std::string buf(256, '\0');
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    // A folder name that is not valid UTF-8 is sent as an empty one.
    return text::utf8_lossy(buf) == buf ? buf : std::string{};
}

std::vector<std::string> command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(text::utf8_lossy(std::string_view(all).substr(start, end - start)));
        start = end + 1;
    }
    return args;
}

}  // namespace

struct SingleInstance::State {
    struct Connection {
        State* owner;
        int fd = -1;
        guint source = 0;
        std::string buffer;
    };

    int lock_fd = -1;
    int listen_fd = -1;
    guint listen_source = 0;
    std::string socket_path;
    SecondInstanceCallback callback;
    std::set<Connection*> connections;

    void drop(Connection* c) {
        if (c->source != 0) g_source_remove(c->source);
        ::close(c->fd);
        connections.erase(c);
        delete c;
    }

    // Returns false once the connection is finished with.
    bool serve(Connection* c) {
        char chunk[65536];
        while (true) {
            const ssize_t n = ::recv(c->fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;  // closed before a whole message arrived
            c->buffer.append(chunk, static_cast<std::size_t>(n));
            if (c->buffer.size() < kHeader) continue;
            const std::uint32_t length = get_u32(c->buffer.data() + 4);
            // Longer than any start sends: answered at once and not read, like a message that
            // is not ours, so a peer cannot make us hold or split more than a start could.
            if (length > max_handover_bytes) break;
            c->buffer.reserve(kHeader + length);
            if (c->buffer.size() < kHeader + length) continue;
            if (get_u32(c->buffer.data()) == SECOND_INSTANCE_MESSAGE_ID && callback) {
                Handover h = decode_handover(std::string_view(c->buffer).substr(kHeader, length));
                c->buffer = std::string();
                // The answer goes before the start is acted on: a start that gave up (it shut
                // its end, and said so to the user) makes the answer fail, and is not acted on
                // later; one asked again acts once, on the connection that is answered. A
                // closing instance leaves the start unanswered; it begins again.
                bool answered = false;
                const int fd = c->fd;
                const HandoverAnswer answer = [fd, &answered] {
                    answered = true;
                    return write_all(fd, std::string_view("\1", 1));
                };
                if (callback(std::move(h.args), std::move(h.cwd), answer) && !answered)
                    (void)answer();
                return false;
            }
            break;
        }
        // Answered whether or not the message was ours; the sender only waits for it.
        (void)write_all(c->fd, std::string_view("\1", 1));
        return false;
    }

    void accept_all() {
        while (true) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            if (!peer_is_us(fd)) {
                ::close(fd);
                continue;
            }
            auto* c = new Connection{this, fd, 0, {}};
            connections.insert(c);
            c->source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      &State::on_readable, c);
        }
    }

    static gboolean on_accept(gint, GIOCondition, gpointer self) {
        static_cast<State*>(self)->accept_all();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* c = static_cast<Connection*>(data);
        if (c->owner->serve(c)) return G_SOURCE_CONTINUE;
        c->source = 0;  // removed by returning G_SOURCE_REMOVE
        c->owner->drop(c);
        return G_SOURCE_REMOVE;
    }

    bool listen() {
        const auto addr = socket_address(socket_path);
        if (!addr) return false;
        struct stat st {};
        // We hold the lock, so whatever lies here was left by an instance that has ended.
        if (::lstat(socket_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(socket_path.c_str());
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd < 0) return false;
        if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
            ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
            ::close(listen_fd);
            listen_fd = -1;
            return false;
        }
        listen_source = g_unix_fd_add(listen_fd, G_IO_IN, &State::on_accept, this);
        return true;
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// The milliseconds left until `end`, for poll.
int left_ms(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits until the socket is ready for `events`; false when the limit came first.
bool ready(int fd, short events, Clock::time_point end) {
    while (true) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, left_ms(end));
        if (rc > 0) return true;
        if (rc == 0 && Clock::now() >= end) return false;
        if (rc < 0 && errno != EINTR) return false;
    }
}

// Sends the hand-over and waits, up to `limit`, until the running instance has handled it. The
// socket never blocks, so a copy that stopped (or whose queue of starts is full) cannot hold the
// start beyond the limit.
Contact hand_over(const std::string& socket_path, std::string_view message,
                  std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    const auto addr = socket_address(socket_path);
    if (!addr) return Contact::unreachable;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Contact::unreachable;
    auto outcome = [fd](Contact c) {
        ::close(fd);
        return c;
    };
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return outcome(Contact::missing);  // nobody listens there
        if (Clock::now() >= end) return outcome(Contact::not_answering);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!peer_is_us(fd)) return outcome(Contact::unreachable);
    // A copy that drops the connection before it has read everything may still have answered.
    while (!message.empty()) {
        if (!ready(fd, POLLOUT, end)) return outcome(Contact::not_answering);
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        message.remove_prefix(static_cast<std::size_t>(n));
    }
    while (true) {
        if (!ready(fd, POLLIN, end)) {
            // Given up: once our end is shut, the instance's answer can no longer arrive, and an
            // instance that answers now learns the start is gone and leaves it alone. An answer
            // that came before counts.
            ::shutdown(fd, SHUT_RD);
            char ack = 0;
            if (::recv(fd, &ack, 1, MSG_DONTWAIT) == 1) return outcome(Contact::answered);
            return outcome(Contact::not_answering);
        }
        char ack = 0;
        const ssize_t n = ::recv(fd, &ack, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A connection the instance drops without the answer is one it will never answer.
        return outcome(n == 1 ? Contact::answered : Contact::refused);
    }
}

// The message of this start: its id, the text's length and the text.
std::string handover_message() {
    const std::string text = encode_handover(current_dir(), command_line());
    std::string message;
    put_u32(message, SECOND_INSTANCE_MESSAGE_ID);
    put_u32(message, static_cast<std::uint32_t>(text.size()));
    return message + text;
}

bool try_lock(int fd) {
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

}  // namespace

SingleInstance::SingleInstance(std::string_view identifier, SecondInstanceCallback on_second)
    : state_(std::make_unique<State>()) {
    state_->callback = std::move(on_second);
    const auto dir = runtime_dir(identifier);
    if (!dir) {
        // Not silently: a second copy beside the first is otherwise a mystery.
        std::fprintf(stderr,
                     "no private folder for the single-instance lock (XDG_RUNTIME_DIR and /tmp): "
                     "running as a copy of its own\n");
        return;
    }
    const std::string lock_path = fmt::format("{}/{}-sim", *dir, identifier);
    state_->socket_path = fmt::format("{}/{}-siw", *dir, identifier);

    state_->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state_->lock_fd < 0) return;
    std::optional<std::string> message;
    SettleSteps steps;
    steps.take_lock = [fd = state_->lock_fd](std::chrono::milliseconds wait) {
        // flock has no time limit of its own: it is asked again after the wait.
        if (wait.count() > 0) std::this_thread::sleep_for(wait);
        return try_lock(fd);
    };
    steps.hand_over = [&](std::chrono::milliseconds limit) {
        if (!message) message = handover_message();
        // Invalid UTF-8 in the arguments grows threefold and a folder may be longer than
        // PATH_MAX: the running copy would answer such a start unread.
        if (message->size() - kHeader > max_handover_bytes) return Contact::too_long;
        return hand_over(state_->socket_path, *message, limit);
    };
    steps.now_ms = steady_ms;
    role_ = settle_role(steps);
    const bool locked = role_ == InstanceRole::first;
    if (locked) {
        state_->listen();
        return;
    }
    ::close(state_->lock_fd);
    state_->lock_fd = -1;
}

SingleInstance::~SingleInstance() {
    on_exit();
}

void SingleInstance::on_exit() {
    if (!state_) return;
    while (!state_->connections.empty()) state_->drop(*state_->connections.begin());
    if (state_->listen_source != 0) g_source_remove(state_->listen_source);
    if (state_->listen_fd >= 0) {
        ::close(state_->listen_fd);
        ::unlink(state_->socket_path.c_str());
    }
    // The lock file stays: removing it would let two starts lock two different files.
    if (state_->lock_fd >= 0) ::close(state_->lock_fd);
    state_.reset();
}

}  // namespace qv::shell
