// A local HTTPS server for the list download tests: a throw-away CA and a
// certificate for 127.0.0.1 made with the openssl command line, and
// tests/app/list_server.py started on a free port over a folder of files.
// A second CA that signed nothing stands for an authority the server's
// certificate does not come from.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace olmtest {

class TListServer {
 public:
  // Certificates go to `folder`; the served files are read from `root`.
  TListServer(const std::string& script, const std::string& folder, const std::string& root) : folder_(folder) {
    MakeCa("ca");
    MakeCa("otherca");
    Run("printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " +
        folder + "/server.ext");
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + folder + "/server.key -out " +
        folder + "/server.csr -subj /CN=127.0.0.1");
    Run("openssl x509 -req -in " + folder + "/server.csr -CA " + folder + "/ca.pem -CAkey " + folder +
        "/ca.key -CAcreateserial -days 2 -out " + folder + "/server.pem -extfile " + folder + "/server.ext");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string cert = folder + "/server.pem", key = folder + "/server.key";
      ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      Stop();
      throw std::runtime_error("the list server did not start: " + line);
    }
    url_ = "https://127.0.0.1:" + std::to_string(std::atoi(line.c_str() + 5));
  }
  ~TListServer() { Stop(); }
  TListServer(const TListServer&) = delete;
  TListServer& operator=(const TListServer&) = delete;

  std::string Url() const { return url_; }
  std::string CaFile() const { return folder_ + "/ca.pem"; }
  std::string OtherCaFile() const { return folder_ + "/otherca.pem"; }

 private:
  static void Run(const std::string& command) {
    if (std::system((command + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  void MakeCa(const std::string& name) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + folder_ + "/" +
        name + ".key -out " + folder_ + "/" + name + ".pem -subj /CN=" + name +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string folder_;
  std::string url_;
  pid_t pid_ = -1;
};

}  // namespace olmtest
