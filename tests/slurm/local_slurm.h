#pragma once
// A single-node Slurm of the test's own: munged with its own key and socket, slurmctld and slurmd
// with a generated slurm.conf, all in a temporary folder, started as this process's children and
// stopped by their PIDs. Client commands find it through SLURM_CONF, which start() sets. Several
// can run on one host at once: nothing of one is shared with another but the host's ports, and
// those are held from their choice until the daemons listen on them.

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"

namespace corvane::testing {

class LocalSlurm {
public:
    explicit LocalSlurm(std::string dir) : dir_(std::move(dir)) {}
    ~LocalSlurm() { stop(); }
    LocalSlurm(const LocalSlurm&) = delete;
    LocalSlurm& operator=(const LocalSlurm&) = delete;

    // Throws with the daemons' logs when Slurm does not come up: the caller fails the test.
    void start() {
        namespace fs = std::filesystem;
        for (const char* sub : {"munge", "state", "spool", "log"}) fs::create_directories(dir_ + "/" + sub);
        ::chmod(dir_.c_str(), 0700);
        ::chmod((dir_ + "/munge").c_str(), 0700);
        const std::string key = dir_ + "/munge/munge.key";
        {
            std::random_device rd;
            std::string bytes(1024, '\0');
            for (auto& c : bytes) c = static_cast<char>(rd());
            std::ofstream(key, std::ios::binary) << bytes;
        }
        ::chmod(key.c_str(), 0400);
        socket_ = dir_ + "/munge/munge.socket";
        pids_.push_back(spawn_logged({"munged", "--foreground", "--force", "--socket=" + socket_,
                                      "--key-file=" + key, "--pid-file=" + dir_ + "/munge/munged.pid",
                                      "--log-file=" + dir_ + "/log/munged.log",
                                      "--seed-file=" + dir_ + "/munge/seed"},
                                     dir_ + "/log/munged.out", dir_ + "/log/munged.err"));
        wait_for([&] { return fs::exists(socket_); }, "munged did not create its socket");

        conf_ = dir_ + "/slurm.conf";
        // Both ports stay held until the daemons listen on them: another Slurm of this kind
        // starting beside this one cannot be given them in the meantime.
        const HeldPort ctld_port, slurmd_port;
        node_ = "corvane-node-" + std::to_string(::getpid());
        write_conf(ctld_port.port, slurmd_port.port);
        ::setenv("SLURM_CONF", conf_.c_str(), 1);
        pids_.push_back(spawn_logged({"slurmctld", "-D", "-f", conf_}, dir_ + "/log/slurmctld.out",
                                     dir_ + "/log/slurmctld.err"));
        pids_.push_back(spawn_logged({"slurmd", "-D", "-N", node_, "-f", conf_},
                                     dir_ + "/log/slurmd.out", dir_ + "/log/slurmd.err"));
        wait_for([&] {
            CommandResult r = run_command({"sinfo", "-h", "-o", "%t"}, dir_);
            return r.status == 0 && (r.out.rfind("idle", 0) == 0 || r.out.rfind("mix", 0) == 0);
        }, "the node did not become idle");
    }

    void stop() {
        // slurmd first (it may still hold job steps), the controller, then munged.
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (waitpid(*it, &status, WNOHANG) == *it) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (i == 99) {
                    ::kill(*it, SIGKILL);
                    waitpid(*it, &status, 0);
                }
            }
        }
        pids_.clear();
    }

    // Every daemon log, for a failure message.
    std::string logs() const {
        std::string out;
        for (const char* name : {"munged.err", "slurmctld.log", "slurmctld.err", "slurmd.log", "slurmd.err"})
            out += std::string("--- ") + name + "\n" + read_whole(dir_ + "/log/" + name);
        return out;
    }

    const std::string& conf() const { return conf_; }

    // Waits until no job of ours is pending or running.
    void wait_idle(std::chrono::seconds limit) const {
        wait_for([&] {
            CommandResult r = run_command({"squeue", "-h", "-o", "%i %r"}, dir_);
            // A dependency that can no longer be met never clears: no use waiting for it.
            if (r.out.find("DependencyNeverSatisfied") != std::string::npos)
                throw std::runtime_error("local Slurm: a job waits for a failed one\n" + r.out + logs());
            return r.status == 0 && r.out.empty();
        }, "jobs still queued", limit);
    }

    // Cancels every job still queued or running and waits (a while) for the queue to empty: a
    // test that failed midway must leave nothing behind that starts after its folder is gone, or
    // that the next test's wait_idle finds waiting on a dependency that can never be met.
    void cancel_all() const {
        const passwd* pw = ::getpwuid(::getuid());
        run_command({"scancel", "--user=" + std::string(pw ? pw->pw_name : "root")}, dir_);
        try {
            wait_for([&] {
                CommandResult r = run_command({"squeue", "-h", "-o", "%i"}, dir_);
                return r.status == 0 && r.out.empty();
            }, "cancelled jobs still queued", std::chrono::seconds(60));
        } catch (const std::runtime_error&) {
        }
    }

    // The state Slurm's accounting-free controller keeps for a finished job ("COMPLETED", "FAILED"...).
    std::string job_state(const std::string& id) const {
        CommandResult r = run_command({"scontrol", "-o", "show", "job", id}, dir_);
        const auto at = r.out.find("JobState=");
        if (at == std::string::npos) return "";
        return r.out.substr(at + 9, r.out.find(' ', at) - at - 9);
    }

    template <typename Pred>
    void wait_for(Pred done, const std::string& what,
                  std::chrono::seconds limit = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("local Slurm: " + what + "\n" + logs());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

private:
    // A loopback port bound (not listening) with SO_REUSEADDR while it is held: no other bind,
    // not even to port 0, gets it, but a daemon that also sets SO_REUSEADDR (Slurm's do) can
    // bind and listen on it. Closed once the daemon has it.
    struct HeldPort {
        int fd = -1;
        int port = 0;
        HeldPort() {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                const int err = errno;
                if (fd >= 0) ::close(fd);
                throw std::runtime_error(std::string("local Slurm: no free port: ") + std::strerror(err));
            }
            port = ntohs(a.sin_port);
        }
        ~HeldPort() { ::close(fd); }
        HeldPort(const HeldPort&) = delete;
        HeldPort& operator=(const HeldPort&) = delete;
    };

    // Every path under this instance's folder; the cluster and node named after this process.
    void write_conf(int ctld_port, int slurmd_port) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        const passwd* pw = ::getpwuid(::getuid());
        const std::string user = pw ? pw->pw_name : "root";
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        std::ofstream c(conf_);
        c << "ClusterName=corvanetest" << ::getpid() << "\n"
          << "SlurmctldHost=" << host << "(127.0.0.1)\n"
          << "SlurmctldPort=" << ctld_port << "\n"
          << "SlurmdPort=" << slurmd_port << "\n"
          << "SlurmUser=" << user << "\nSlurmdUser=" << user << "\n"
          << "AuthType=auth/munge\nCredType=cred/munge\n"
          << "AuthInfo=socket=" << socket_ << "\n"
          << "StateSaveLocation=" << dir_ << "/state\n"
          << "SlurmdSpoolDir=" << dir_ << "/spool\n"
          << "SlurmctldPidFile=" << dir_ << "/slurmctld.pid\n"
          << "SlurmdPidFile=" << dir_ << "/slurmd.pid\n"
          << "SlurmctldLogFile=" << dir_ << "/log/slurmctld.log\n"
          << "SlurmdLogFile=" << dir_ << "/log/slurmd.log\n"
          << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
          << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
          << "JobCompType=jobcomp/none\nMpiDefault=none\nSwitchType=switch/none\n"
          << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
          << "SchedulerType=sched/builtin\nReturnToService=2\n"
          << "InactiveLimit=0\nMinJobAge=600\nKillWait=2\n"
          << "NodeName=" << node_ << " NodeAddr=127.0.0.1 NodeHostname=" << host << " CPUs=" << cpus
          << " State=UNKNOWN\n"
          << "PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n";
    }

    std::string dir_;
    std::string socket_;
    std::string conf_;
    std::string node_;
    std::vector<pid_t> pids_;
};

}  // namespace corvane::testing
