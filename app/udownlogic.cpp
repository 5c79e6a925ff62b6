/*
 * Holds the pure helpers that name seasons, lists, files and addresses, and TOlmDownload::run,
 * which fetches one https address with libcurl into a temporary file beside the target. WriteBody
 * and Progress share a TTransfer with run. WriteBody writes the body and keeps its first bytes,
 * Progress checks the owner's cancel flag and passes counts to onprogress, and either one records
 * the reason when it stops the transfer. Once curl_easy_perform returns, run picks one reason in a
 * fixed order. It renames the temporary file over the target only when every check passes, and
 * removes it otherwise.
 */
#include "udownlogic.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "olmfolders.h"

namespace olm {

// Seasons turn in June: June 2025 gives 2026, May 2025 gives 2025.
int olmSeasonOf(int year, int month) { return month >= 6 ? year + 1 : year; }

std::vector<int> olmDownloadSeasons(int year, int month, int count) {
  std::vector<int> seasons;
  const int current = olmSeasonOf(year, month);
  // The current season comes first, then older ones: with count 3 in July 2025 the list is 2026,
  // 2025, 2024; a count of 0 or less gives none.
  for (int i = 0; i < count; ++i) seasons.push_back(current - i);
  return seasons;
}

std::string olmOrdinal(int n) {
  const char* suffix = "th";
  // Endings 11 to 13 keep "th": 12 gives "12th" and 112 gives "112th", but 22 gives "22nd".
  if (n % 100 < 11 || n % 100 > 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return std::to_string(n) + suffix;
}

std::string olmListItem(int listnumber) { return listnumber == 0 ? "Base list" : olmOrdinal(listnumber) + " list"; }

namespace {

std::string TwoDigits(int n) {
  char text[16];
  // The double modulo keeps two digits for any n: 2025 gives "25", 7 gives "07", -1 gives "99".
  std::snprintf(text, sizeof text, "%02d", ((n % 100) + 100) % 100);
  return text;
}

// A positive whole number of seconds from the environment, or `fallback`.
long EnvSeconds(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // The whole text must be the number: "30s", "0" or "-5" all give the fallback.
  return (*end == '\0' && n > 0) ? n : fallback;
}

// Only the media type before any parameter counts, lower-cased and with trailing spaces dropped:
// "Text/HTML; charset=utf-8" is textual, as is "application/problem+json".
bool IsTextual(const std::string& contenttype) {
  std::string t;
  for (char c : contenttype) {
    if (c == ';') break;
    t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  while (!t.empty() && t.back() == ' ') t.pop_back();
  auto endswith = [&](const char* s) {
    const size_t n = std::strlen(s);
    return t.size() >= n && t.compare(t.size() - n, n, s) == 0;
  };
  return t.rfind("text/", 0) == 0 || t == "application/json" || endswith("+json") || t == "application/xml" ||
         endswith("+xml");
}

bool Is2xx(long status) { return status >= 200 && status < 300; }

// What the callbacks share with run(): the temporary file, the counts and
// the first reason found to stop.
struct TTransfer {
  CURL* curl = nullptr;
  int fd = -1;
  long long maxbytes = 0;
  long long received = 0;
  std::string head;    // the first bytes of the body: the zip signature
  std::string text;    // the start of the response, for the log when it fails
  std::string reason;  // set by a callback that stopped the transfer
  TOlmDownload* owner = nullptr;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  try {
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A 3xx body is neither kept nor written.
    if (status >= 300 && status < 400) return n;  // the body of a redirect that is followed
    if (!Is2xx(status)) {
      // Only the start of a failed response is kept, for the log; the rest
      // is not waited for.
      const size_t room = kOlmFailedTextMax - std::min(t->text.size(), kOlmFailedTextMax);
      t->text.append(data, std::min(room, n));
      // Returning less than n makes libcurl stop with a write error, so a failed response ends
      // once kOlmFailedTextMax bytes are kept; run then reports it by its HTTP status.
      return t->text.size() >= kOlmFailedTextMax ? 0 : n;
    }
    // The limit is checked before any write, so the file does not grow past maxbytes: with 100
    // allowed and 90 received, a 20-byte chunk stops the transfer.
    if (t->received + static_cast<long long>(n) > t->maxbytes) {
      t->reason = "The file is too large: more than " + std::to_string(t->maxbytes) + " bytes";
      return 0;
    }
    // The signature may arrive split across chunks; this fills head up to four bytes over as many
    // calls as needed.
    if (t->head.size() < 4) t->head.append(data, std::min(n, 4 - t->head.size()));
    if (t->text.size() < kOlmFailedTextMax) t->text.append(data, std::min(n, kOlmFailedTextMax - t->text.size()));
    size_t done = 0;
    while (done < n) {
      // write may take only part of the chunk or be interrupted, so it is repeated until the whole
      // chunk is written.
      const ssize_t w = ::write(t->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->reason = std::string("Cannot write the downloaded file: ") + std::strerror(errno);
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    t->received += static_cast<long long>(n);
    return n;
  } catch (const std::exception& e) {
    t->reason = std::string("The download failed: ") + e.what();
  } catch (...) {
    t->reason = "The download failed";
  }
  return 0;
}

int Progress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(user);
  try {
    // A nonzero return aborts the transfer; the reason set here is the one run reports unless the
    // HTTP status is an error.
    if (t->owner->cancel.load()) {
      t->reason = "Download cancelled";
      return 1;
    }
    // Passes the bytes written so far rather than libcurl's own count, and libcurl's total, which
    // is 0 while unknown; onprogress runs on this transfer thread.
    if (t->owner->onprogress) t->owner->onprogress(t->received, static_cast<long long>(dltotal));
    return 0;
  } catch (const std::exception& e) {
    t->reason = std::string("The download failed: ") + e.what();
  } catch (...) {
    t->reason = "The download failed";
  }
  return 1;
}

// The reason for a libcurl error, in the user's words.
std::string CurlReason(CURLcode code, const char* detail, const TOlmDownloadOptions& o, CURL* curl) {
  const std::string more = detail && *detail ? std::string(" (") + detail + ")" : std::string();
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "Timeout: no answer from the server for " + std::to_string(o.timeout) + " s" + more;
    case CURLE_PEER_FAILED_VERIFICATION:
      return "The server's certificate is not trusted" + more;
    case CURLE_SSL_CONNECT_ERROR:
      return "The secure connection failed" + more;
    case CURLE_TOO_MANY_REDIRECTS:
      return "Redirect refused: more than 5 redirects" + more;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      long redirects = 0;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
      char* url = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
      // After a redirect, or when libcurl ended on another address, the refused scheme came from
      // the server's redirect and not from the address asked for.
      if (redirects > 0 || (url && o.url != url))
        return std::string("Redirect refused: only https is followed") + (url ? std::string(", not ") + url : "");
      return "Only https addresses are used" + more;
    }
    case CURLE_URL_MALFORMAT:
      return "The address " + o.url + " is not valid" + more;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "The server cannot be found" + more;
    case CURLE_COULDNT_CONNECT:
      return "Cannot connect to the server" + more;
    case CURLE_PARTIAL_FILE:
      return "The transfer was cut off before the whole file arrived" + more;
    default:
      return std::string("The download failed: ") + curl_easy_strerror(code) + more;
  }
}

// Makes the folder of `path` when missing; a temporary file in it, opened
// with O_EXCL under a unique name.
int MakeTemporary(const std::string& target, std::string& name) {
  const std::filesystem::path p(target);
  // A bare file name puts the temporary file in the current folder.
  const std::string folder = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  olmForceFolder(folder);
  // The hidden name sits beside the target, so the final rename stays within one folder; for
  // "/d/ALFPbase25F.zip" the pattern is "/d/.ALFPbase25F.zip.XXXXXX".
  std::string pattern = folder + "/." + p.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());  // O_CREAT | O_EXCL
  if (fd < 0) return -1;
  // As an ordinary file, not mkstemp's owner-only mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  name = pattern;
  return fd;
}

}  // namespace

std::string olmListFileName(const std::string& sector, int listnumber, int season) {
  // ("AL", 0, 2025) gives "ALFPbase25F.zip" and ("AL", 3, 2025) gives "ALFP0325F.zip".
  return sector + "FP" + (listnumber == 0 ? std::string("base") : TwoDigits(listnumber)) + TwoDigits(season) + "F.zip";
}

std::string olmListServer() {
  const char* v = std::getenv("PISTORA_LIST_SERVER");
  std::string server = v && *v ? v : kOlmListServer;
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

std::string olmListUrl(const std::string& server, const std::string& filename) {
  return server + "/DB/v2/download/fis-list/" + filename;
}

TOlmDownloadOptions olmDownloadOptions(const std::string& url, const std::string& target) {
  TOlmDownloadOptions o;
  o.url = url;
  o.target = target;
  if (const char* ca = std::getenv("PISTORA_CA_FILE")) o.cafile = ca;
  o.timeout = EnvSeconds("PISTORA_LIST_TIMEOUT", kOlmListTimeout);
  return o;
}

TOlmDownload::TOlmDownload() {
  // Once per process, before any transfer thread starts.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TOlmDownloadResult TOlmDownload::run(const TOlmDownloadOptions& o) {
  TOlmDownloadResult r;
  TTransfer t;
  t.owner = this;
  t.maxbytes = o.maxbytes;
  std::string temporary;
  try {
    t.fd = MakeTemporary(o.target, temporary);
  } catch (const std::exception& e) {
    r.reason = e.what();
    return r;
  }
  if (t.fd < 0) {
    r.reason = "Cannot create a file beside " + o.target + ": " + std::strerror(errno);
    return r;
  }

  CURL* curl = curl_easy_init();
  t.curl = curl;
  // The header list must outlive curl_easy_perform, so it is freed only at the end.
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: application/zip, */*");
  char error[CURL_ERROR_SIZE] = "";
  CURLcode code = CURLE_FAILED_INIT;
  // If either allocation fails, nothing is sent and code stays CURLE_FAILED_INIT; the first check
  // below reports it.
  if (curl && headers) {
    curl_easy_setopt(curl, CURLOPT_URL, o.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // libcurl must not use signals for its timeouts when it runs on a thread of its own.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Only https is used, for the first address and every redirect; anything else ends in
    // CURLE_UNSUPPORTED_PROTOCOL, which CurlReason explains.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // o.timeout bounds both connecting and stalling: less than one byte a second for that many
    // seconds ends the transfer with CURLE_OPERATION_TIMEDOUT.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, o.timeout);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, o.timeout);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every coding libcurl decodes
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kOlmUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // TLS 1.3 is the lowest version accepted.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.cafile.empty()) {
      // The extra CA file takes the place of the default bundle; the
      // system's certificate folder keeps the system's authorities trusted.
      curl_easy_setopt(curl, CURLOPT_CAINFO, o.cafile.c_str());
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      if (info->age >= CURLVERSION_SEVENTH && info->capath) curl_easy_setopt(curl, CURLOPT_CAPATH, info->capath);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // A peer that closes the connection must not end the program through
    // SIGPIPE: blocked on this thread for the transfer, and one raised
    // meanwhile is taken before the mask is restored.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    code = curl_easy_perform(curl);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending while the signal was already blocked before belongs to the caller and is
    // left alone.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      const timespec none{0, 0};
      // A zero timeout takes the pending signal without waiting.
      sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) r.contenttype = type;
  }
  r.bytes = t.received;

  bool kept = false;
  // Reasons are checked in this order: failed setup, a refused redirect, and then any non-2xx
  // status. The status outranks the callbacks' reasons because WriteBody stops a failed response
  // itself. After these come a callback's reason, libcurl's error, a body that is not a zip
  // archive, and a failed fsync.
  if (!curl || !headers) {
    r.reason = "The download cannot start: libcurl failed to initialise";
  } else if ((code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_UNSUPPORTED_PROTOCOL) && r.status >= 300 &&
             r.status < 400) {
    r.reason = CurlReason(code, error, o, curl);
  } else if (r.status != 0 && !Is2xx(r.status)) {
    r.reason = "The server answered HTTP " + std::to_string(r.status);
  } else if (!t.reason.empty()) {
    r.reason = t.reason;
  } else if (code != CURLE_OK) {
    r.reason = CurlReason(code, error, o, curl);
  } else if (t.head != std::string("PK\x03\x04", 4)) {
    r.reason = "The file received is not a zip archive";
  } else if (::fsync(t.fd) != 0) {
    r.reason = std::string("Cannot write the downloaded file: ") + std::strerror(errno);
  } else {
    kept = true;
  }
  ::close(t.fd);
  // rename replaces the target in one step within the folder; on failure the old target stays and
  // the temporary file is removed.
  if (kept && ::rename(temporary.c_str(), o.target.c_str()) != 0) {
    r.reason = "Cannot replace " + o.target + ": " + std::strerror(errno);
    kept = false;
  }
  if (!kept) ::unlink(temporary.c_str());
  r.ok = kept;
  // Binary bodies stay out of the log: text is kept only for a textual content type.
  if (!r.ok && IsTextual(r.contenttype)) r.text = t.text;
  curl_slist_free_all(headers);
  if (curl) curl_easy_cleanup(curl);
  return r;
}

}  // namespace olm
