#pragma once
// A SAMP client of the Standard Profile: it finds the hub through SAMP_HUB or ~/.samp,
// registers with Pelorn's metadata, runs an XML-RPC callback server on loopback and
// sends notifications to the other clients.
//
// Every call to the hub runs on the client's own worker thread with a short time-out,
// so a hub that hangs or goes away never holds up the window. Incoming calls are checked
// against the private key the hub gave at registration; what they carry reaches the
// object's thread through message_received(). The hub's secret and the private key are
// kept in memory only and never logged.

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "model/blocking_queue.h"
#include "ui/samp/samp_message.h"

namespace pelorn {

// Where the lock file is: the SAMP_HUB variable ("std-lockurl:" and a file URL) when
// set, else ~/.samp. Empty when SAMP_HUB names something else (a web lock URL).
QString samp_lock_file_path();

using SampParams = std::map<std::string, std::string>;

class SampClient : public QObject {
    Q_OBJECT
public:
    enum class State { no_hub, connecting, connected };
    struct Metadata {
        std::string name;
        std::string description;
        std::string icon_url;
    };
    // Time-out of every call to the hub.
    static constexpr std::chrono::milliseconds kCallTimeout{2000};

    explicit SampClient(Metadata metadata, QObject* parent = nullptr);
    // Unregisters when registered (one call, within its time-out) and stops the threads.
    ~SampClient() override;

    State state() const { return state_; }
    std::string self_id() const { return self_id_; }
    std::string hub_url() const { return hub_url_; }
    // The callback server's address while connected.
    std::string callback_url() const { return callback_url_; }
    // The subscriptions Pelorn declares.
    static std::vector<std::string> subscriptions();

    // Registers with the hub named by the lock file. `quiet`: an automatic attempt that
    // logs only when it succeeds.
    void connect_hub(bool quiet = false);
    void disconnect_hub();
    // Looks after the link: pings the hub when connected (a hub gone is noticed), tries a
    // quiet connection when there is none and `reconnect` holds. At most one check waits.
    void check_hub(bool reconnect);

    // Broadcasts `mtype` with the parameters `prepare` gives (run on the worker thread;
    // it may write a file and may throw). `done(recipients, error)` runs on this object's
    // thread; error is empty on success.
    using Prepare = std::function<SampParams()>;
    using Done = std::function<void(int recipients, const std::string& error)>;
    void notify_all(const std::string& mtype, Prepare prepare, Done done);

signals:
    void state_changed();
    void log_line(const QString& text);
    // A message of a subscribed type from another client (table selections).
    void message_received(const pelorn::SampIncoming& message);

private:
    struct Worker;
    void post(std::function<void()> job);
    void on_gui(std::function<void()> fn);  // runs fn on this object's thread
    void set_state(State state, std::string self_id, std::string hub_url, std::string callback_url = {});
    void incoming(SampIncoming message);  // on this object's thread

    Metadata metadata_;
    State state_ = State::no_hub;
    std::string self_id_;
    std::string hub_url_;
    std::string callback_url_;
    std::unique_ptr<Worker> worker_;
    BlockingQueue<std::function<void()>> jobs_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> check_pending_{false};
    std::thread thread_;
};

}  // namespace pelorn
