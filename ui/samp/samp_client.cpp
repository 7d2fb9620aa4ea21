/*
 * Keeps the program registered with a SAMP hub over XML-RPC, sends messages through it and turns
 * the calls it receives into Qt signals. Blocking hub calls run as queued jobs on one worker
 * thread, strictly in order, and their outcomes go back through on_gui to the object's own thread,
 * where the state fields and signals belong. Connecting reads the lock file, registers for a
 * private key, starts a loopback callback server and then declares metadata, callback address and
 * subscriptions. The server answers on a third thread, so the private key is read and written
 * under a mutex.
 */
#include "ui/samp/samp_client.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QUrl>

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/client.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/server_abyss.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelorn {

QString samp_lock_file_path() {
    const QByteArray hub = qgetenv("SAMP_HUB");
    if (!hub.isEmpty()) {
        const QString text = QString::fromLocal8Bit(hub).trimmed();
        const QString prefix = QStringLiteral("std-lockurl:");
        if (!text.startsWith(prefix)) return {};
        const QUrl url(text.mid(prefix.size()));
        return url.isLocalFile() ? url.toLocalFile() : QString();
    }
    return QDir::home().filePath(QStringLiteral(".samp"));
}

namespace {

using xmlrpc_c::value;

// The hub answered, but with a fault.
struct SampFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The hub did not answer (gone, hanging, or never there).
struct SampUnreachable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

value empty_struct() { return xmlrpc_c::value_struct(std::map<std::string, value>()); }

value samp_map(const SampParams& params) {
    std::map<std::string, value> m;
    for (const auto& [k, v] : params) m.emplace(k, xmlrpc_c::value_string(v));
    return xmlrpc_c::value_struct(m);
}

// Yields an empty string for a non-struct, a missing key or a non-string member alike, so a
// malformed hub answer reaches the caller as a missing value and not as an exception.
std::string map_string(const value& v, const std::string& key) {
    if (v.type() != value::TYPE_STRUCT) return {};
    const std::map<std::string, value> m = xmlrpc_c::value_struct(v).cvalue();
    auto it = m.find(key);
    if (it == m.end() || it->second.type() != value::TYPE_STRING) return {};
    return xmlrpc_c::value_string(it->second).cvalue();
}

// Hands each incoming call to `deliver` once its private key matches.
class CallbackMethod : public xmlrpc_c::defaultMethod {
public:
    // The key is passed as a function because it changes with each registration, while this method
    // object stays in the registry for the life of the server.
    CallbackMethod(std::function<std::string()> key, std::function<void(SampIncoming)> deliver)
        : key_(std::move(key)), deliver_(std::move(deliver)) {}
    // Runs on the callback server's thread. The call is decoded first because the key to be
    // checked is among its parameters; a throw here goes back to the sender as an XML-RPC fault.
    void execute(const std::string& method, const xmlrpc_c::paramList& params, value* result) override {
        SampIncoming in;
        try {
            in = decode_samp_call(method, params);
        } catch (const SampDecodeError& e) {
            throw xmlrpc_c::fault(e.what(), xmlrpc_c::fault::CODE_TYPE);
        }
        const std::string key = key_();
        // An empty key means there is no registration at the moment, so the call is refused
        // without comparing; an empty key sent by the caller therefore cannot match.
        if (key.empty() || !samp_keys_equal(in.private_key, key))
            throw xmlrpc_c::fault("unknown private key", xmlrpc_c::fault::CODE_UNSPECIFIED);
        // The key has done its work, so it is dropped before the message travels on to signal
        // receivers.
        in.private_key.clear();
        deliver_(std::move(in));
        *result = xmlrpc_c::value_string("");
    }

private:
    std::function<std::string()> key_;
    std::function<void(SampIncoming)> deliver_;
};

}  // namespace

// Everything the worker thread owns; the callback server reads only the private key.
struct SampClient::Worker {
    // The hub address, secret and own id are touched only by jobs on the worker thread and need no
    // lock. Results for the object's thread are copied into the on_gui closures.
    std::string hub_url;
    std::string secret;
    std::string self_id;
    mutable std::mutex key_mutex;
    std::string private_key;  // empty when not registered

    // The client below keeps a pointer to this transport, so the transport is declared first and
    // destroyed last. The timeout bounds how long one hub call can hold up the jobs behind it.
    xmlrpc_c::clientXmlTransport_curl transport{
        xmlrpc_c::clientXmlTransport_curl::constrOpt().timeout(static_cast<unsigned>(kCallTimeout.count()))};
    xmlrpc_c::client_xml client{&transport};

    // The server refers to this registry by pointer; declared before the server, it outlives it.
    xmlrpc_c::registry registry;
    std::unique_ptr<xmlrpc_c::serverAbyss> server;
    std::thread server_thread;
    std::string callback_url;

    std::string key() const {
        std::lock_guard lock(key_mutex);
        return private_key;
    }
    void set_key(std::string k) {
        std::lock_guard lock(key_mutex);
        private_key = std::move(k);
    }
    bool registered() const { return !key().empty(); }

    // Separates two kinds of failure that callers treat differently: an exception from the
    // transfer becomes SampUnreachable, while a completed call that carries a fault becomes
    // SampFault. check_hub depends on this, since a fault still proves that the hub is there.
    value call(const std::string& method, const xmlrpc_c::paramList& params) {
        xmlrpc_c::carriageParm_curl0 carriage(hub_url);
        xmlrpc_c::rpcPtr rpc(method, params);
        try {
            rpc->call(&client, &carriage);
        } catch (const std::exception& e) {
            throw SampUnreachable(e.what());
        }
        if (!rpc->isSuccessful()) throw SampFault(rpc->getFault().getDescription());
        return rpc->getResult();
    }
    // Puts the private key in front of the given parameters, so a reply passed as (id, response)
    // goes out as (key, id, response). It does not test for registration; callers do that first or
    // have just set the key.
    value call_registered(const std::string& method, xmlrpc_c::paramList params) {
        xmlrpc_c::paramList with_key;
        with_key.add(xmlrpc_c::value_string(key()));
        for (unsigned i = 0; i < params.size(); ++i) with_key.add(params[i]);
        return call(method, with_key);
    }

    // The callback server on 127.0.0.1 and a free port, started once.
    void start_server(std::function<void(SampIncoming)> deliver) {
        if (server) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("no socket for the SAMP callback server");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port. getsockname then writes the chosen one back
        // into addr, from which the callback URL is built.
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(fd);
            throw std::runtime_error("the SAMP callback server could not bind to loopback");
        }
        registry.disableIntrospection();
        registry.setDefaultMethod(xmlrpc_c::defaultMethodPtr(
            new CallbackMethod([this] { return key(); }, std::move(deliver))));
        // Abyss's default SIGPIPE handling is process-wide; the program ignores SIGPIPE instead,
        // so a hub that drops a connection mid-answer cannot end it.
        std::signal(SIGPIPE, SIG_IGN);
        server = std::make_unique<xmlrpc_c::serverAbyss>(xmlrpc_c::serverAbyss::constrOpt()
                                                             .registryP(&registry)
                                                             .socketFd(fd)
                                                             .serverOwnsSignals(false)
                                                             .keepaliveTimeout(1)
                                                             .timeout(5)
                                                             .maxConn(4)
                                                             .uriPath("/xmlrpc")
                                                             .dontAdvertise(true));
        // The port is in network byte order and needs ntohs. The path must equal the uriPath given
        // to the server, or the hub's calls would miss the handler.
        callback_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/xmlrpc";
        // The thread holds a bare pointer to the server, so the server object must stay alive
        // until this thread is joined.
        server_thread = std::thread([s = server.get()] {
            try {
                s->run();
            } catch (const std::exception&) {
                // the server ends with the client; nothing to report to
            }
        });
    }
    // Terminate makes run() return, the join waits for that, and only then is the server freed.
    // The join does not wait on the worker itself, because delivering a message merely queues it
    // for the object's thread. Without a server this does nothing.
    void stop_server() {
        if (!server) return;
        server->terminate();
        if (server_thread.joinable()) server_thread.join();
        server.reset();
    }
};

SampClient::SampClient(Metadata metadata, QObject* parent)
    : QObject(parent), metadata_(std::move(metadata)), worker_(std::make_unique<Worker>()) {
    // Started in the constructor body, when the members it uses already exist. The loop ends only
    // when stopping_ is set and the queue is empty, so jobs already posted still run. The 200 ms
    // wait lets an idle thread notice stopping_.
    thread_ = std::thread([this] {
        while (!stopping_.load() || !jobs_.empty()) {
            auto job = jobs_.get(std::chrono::milliseconds(200));
            if (job) (*job)();
        }
    });
}

// The farewell job is posted before stopping_ is set; the other way round, the thread could leave
// before the job arrived. Unregistering comes before the server stops, and the join keeps the
// members alive until the last job ends. The destructor therefore blocks for as long as the queued
// hub calls take.
SampClient::~SampClient() {
    post([this] {
        if (worker_->registered()) {
            try {
                worker_->call_registered("samp.hub.unregister", {});
            } catch (const std::exception&) {
                // the hub is gone: nothing to unregister from
            }
            worker_->set_key({});
        }
        worker_->stop_server();
    });
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> SampClient::subscriptions() {
    return {std::string(SAMP_HIGHLIGHT_ROW), std::string(SAMP_SELECT_ROW_LIST), std::string(SAMP_HUB_ADMINISTRATIVE)};
}

void SampClient::post(std::function<void()> job) { jobs_.put(std::move(job)); }

// Queued even when called from the object's own thread, so fn runs later from the event loop.
// Calls still pending when the object is destroyed are dropped by Qt, so their closures may hold
// this.
void SampClient::on_gui(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

// The fields are all stored before the signal, so receivers read the new values. Only a new state
// or self id counts as a change; a different hub or callback URL alone emits nothing.
void SampClient::set_state(State state, std::string self_id, std::string hub_url, std::string callback_url) {
    const bool changed = state != state_ || self_id != self_id_;
    state_ = state;
    self_id_ = std::move(self_id);
    hub_url_ = std::move(hub_url);
    callback_url_ = std::move(callback_url);
    if (changed) emit state_changed();
}

// Must be called on the object's thread, as it reads and sets state_ directly. Setting connecting
// before the job is posted makes a second call return at once. With quiet, a failure changes the
// state but writes no log line.
void SampClient::connect_hub(bool quiet) {
    if (state_ == State::connected || state_ == State::connecting) return;
    set_state(State::connecting, {}, {});
    const QString lock_path = samp_lock_file_path();
    post([this, quiet, lock_path] {
        Worker& w = *worker_;
        // Also undoes a half-finished registration: if a later step fails after the key was set,
        // the hub is asked to forget the client and the key is cleared, so the worker and the
        // visible state agree.
        auto fail = [&](const std::string& why) {
            if (w.registered()) {
                try {
                    w.call_registered("samp.hub.unregister", {});
                } catch (const std::exception&) {
                }
                w.set_key({});
            }
            on_gui([this, quiet, why] {
                set_state(State::no_hub, {}, {});
                if (!quiet) emit log_line(QString::fromStdString("SAMP: " + why));
            });
        };
        if (lock_path.isEmpty()) return fail("SAMP_HUB names a hub that is not a local lock file.");
        QFile file(lock_path);
        if (!file.exists()) return fail("no hub is running (no " + lock_path.toStdString() + ").");
        if (!file.open(QIODevice::ReadOnly)) return fail("the SAMP lock file cannot be read: " + lock_path.toStdString());
        SampLockFile lock;
        try {
            lock = parse_samp_lock_file(file.readAll().toStdString());
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        w.hub_url = lock.xmlrpc_url;
        w.secret = lock.secret;
        try {
            xmlrpc_c::paramList reg;
            reg.add(xmlrpc_c::value_string(w.secret));
            const value answer = w.call("samp.hub.register", reg);
            const std::string key = map_string(answer, "samp.private-key");
            w.self_id = map_string(answer, "samp.self-id");
            if (key.empty()) return fail("the SAMP hub gave no private key.");
            // The key is set before the server starts and before the hub learns the callback
            // address, because incoming calls are refused while it is empty.
            w.set_key(key);
            // On a later connection the running server, its address and this handler are reused.
            // The handler runs on the server's thread and only queues the message for incoming.
            w.start_server([this](SampIncoming in) { on_gui([this, in = std::move(in)] { incoming(in); }); });

            std::map<std::string, value> meta{
                {"samp.name", xmlrpc_c::value_string(metadata_.name)},
                {"samp.description.text", xmlrpc_c::value_string(metadata_.description)},
            };
            if (!metadata_.icon_url.empty()) meta.emplace("samp.icon.url", xmlrpc_c::value_string(metadata_.icon_url));
            xmlrpc_c::paramList p1;
            p1.add(xmlrpc_c::value_struct(meta));
            w.call_registered("samp.hub.declareMetadata", p1);

            xmlrpc_c::paramList p2;
            p2.add(xmlrpc_c::value_string(w.callback_url));
            w.call_registered("samp.hub.setXmlrpcCallback", p2);

            std::map<std::string, value> subs;
            for (const std::string& s : subscriptions()) subs.emplace(s, empty_struct());
            xmlrpc_c::paramList p3;
            p3.add(xmlrpc_c::value_struct(subs));
            w.call_registered("samp.hub.declareSubscriptions", p3);
        } catch (const SampUnreachable&) {
            return fail("the SAMP hub at " + w.hub_url + " does not answer.");
        } catch (const std::exception& e) {
            return fail(std::string("registering with the SAMP hub failed: ") + e.what());
        }
        on_gui([this, id = w.self_id, url = w.hub_url, callback = w.callback_url] {
            set_state(State::connected, id, url, callback);
            emit log_line(QString::fromStdString("SAMP: registered with the hub at " + url + " as " + id + "."));
        });
    });
}

// While a connection is still being made, this job waits behind it, so the state passes through
// connected before it ends at no_hub. If that attempt failed, the state is already no_hub and the
// second test prevents a needless log line.
void SampClient::disconnect_hub() {
    if (state_ == State::no_hub) return;
    post([this] {
        Worker& w = *worker_;
        if (w.registered()) {
            try {
                w.call_registered("samp.hub.unregister", {});
            } catch (const std::exception&) {
            }
            w.set_key({});
        }
        on_gui([this] {
            if (state_ == State::no_hub) return;
            set_state(State::no_hub, {}, {});
            emit log_line(QStringLiteral("SAMP: disconnected from the hub."));
        });
    });
}

// Meant to be called repeatedly. Without a hub it tries a quiet connection, but only if reconnect
// is set and the lock file exists; when connected it pings.
void SampClient::check_hub(bool reconnect) {
    if (state_ == State::connecting) return;
    if (state_ == State::no_hub) {
        if (reconnect && QFile::exists(samp_lock_file_path())) connect_hub(true);
        return;
    }
    // Keeps at most one ping waiting in the queue. The flag is cleared when the job starts, so
    // checks made while the worker is busy do not pile up.
    if (check_pending_.exchange(true)) return;
    post([this] {
        check_pending_.store(false);
        Worker& w = *worker_;
        if (!w.registered()) return;
        try {
            w.call("samp.hub.ping", {});
        } catch (const SampFault&) {
            // an answer all the same: the hub is there
        } catch (const SampUnreachable&) {
            // Only the key is cleared; an unregister call to a hub that does not answer would just
            // wait for another time-out.
            w.set_key({});
            on_gui([this] {
                if (state_ != State::connected) return;
                set_state(State::no_hub, {}, {});
                emit log_line(QStringLiteral("SAMP: the hub does not answer any more; disconnected."));
            });
        }
    });
}

// prepare runs on the worker thread, so it may be slow but must not touch widgets; done runs on
// the object's thread. It is told of failures too, with zero recipients and the error text. A
// missing registration is found before prepare is run.
void SampClient::notify_all(const std::string& mtype, Prepare prepare, Done done) {
    post([this, mtype, prepare = std::move(prepare), done = std::move(done)] {
        Worker& w = *worker_;
        int recipients = 0;
        std::string error;
        try {
            if (!w.registered()) throw std::runtime_error("not connected to a SAMP hub");
            SampParams params = prepare();
            std::map<std::string, value> message{{"samp.mtype", xmlrpc_c::value_string(mtype)},
                                                 {"samp.params", samp_map(params)}};
            xmlrpc_c::paramList p;
            p.add(xmlrpc_c::value_struct(message));
            const value answer = w.call_registered("samp.hub.notifyAll", p);
            // The answer lists the recipients, and its length is the count. An answer of another
            // type counts as zero without being an error.
            if (answer.type() == value::TYPE_ARRAY) recipients = static_cast<int>(xmlrpc_c::value_array(answer).size());
        } catch (const SampUnreachable&) {
            error = "the SAMP hub does not answer";
        } catch (const std::exception& e) {
            error = e.what();
        }
        on_gui([done, recipients, error] {
            if (done) done(recipients, error);
        });
    });
}

// Runs on the object's thread through on_gui. A call is acknowledged with samp.ok as soon as it
// arrives, whatever the receivers of the signal do with it, and is then handled like a
// notification.
void SampClient::incoming(SampIncoming message) {
    if (message.kind == SampIncoming::Kind::call) {
        // Calls want an answer through the hub; selections need no result.
        post([this, id = message.msg_id] {
            Worker& w = *worker_;
            if (!w.registered()) return;
            std::map<std::string, value> response{{"samp.status", xmlrpc_c::value_string("samp.ok")},
                                                  {"samp.result", empty_struct()}};
            xmlrpc_c::paramList p;
            p.add(xmlrpc_c::value_string(id));
            p.add(xmlrpc_c::value_struct(response));
            try {
                w.call_registered("samp.hub.reply", p);
            } catch (const std::exception&) {
                // the caller's wait ends in its own time-out
            }
        });
    }
    if (message.kind == SampIncoming::Kind::response) return;
    if (message.mtype == SAMP_HUB_SHUTDOWN || message.mtype == SAMP_HUB_DISCONNECT) {
        // The hub has already ended the registration, so the key is dropped without unregistering.
        // It goes through the queue to keep its place among the worker's other jobs.
        post([this] { worker_->set_key({}); });
        if (state_ == State::connected) {
            set_state(State::no_hub, {}, {});
            emit log_line(message.mtype == SAMP_HUB_SHUTDOWN
                              ? QStringLiteral("SAMP: the hub has shut down.")
                              : QString::fromStdString("SAMP: the hub disconnected Pelorn" +
                                                       (message.reason.empty() ? "" : " (" + message.reason + ")") + "."));
        }
        return;
    }
    emit message_received(message);
}

}  // namespace pelorn
