// The download of a points list without a window: the list's file name and
// address, the seasons offered, and the transfer itself over HTTPS with
// libcurl. The body is written to a temporary file beside the target and
// moved over the target only when the whole body arrived with a 2xx status
// and starts like a zip archive; otherwise the target is left as it was and
// the result says why.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace olm {

// Where the lists are downloaded from when PISTORA_LIST_SERVER is not set.
inline constexpr const char* kOlmListServer = "https://www.fis-ski.com";
// Sent as the User-Agent of every request.
inline constexpr const char* kOlmUserAgent = "pistora/0.9.2";
// The largest body accepted, counted after content decoding.
inline constexpr long long kOlmMaxListBytes = 104857600;
// Seconds to connect, and seconds without any byte before giving up.
inline constexpr long kOlmListTimeout = 30;
// The most of a failed textual response that is kept for the log.
inline constexpr size_t kOlmFailedTextMax = 64 * 1024;
// The highest list number the list choice offers.
inline constexpr int kOlmLastListNumber = 25;

// The season a date falls in: the year itself up to May, the next year from
// June on (month 1 to 12).
int olmSeasonOf(int year, int month);
// The seasons offered on that date: the current one first, then the
// `count` - 1 seasons before it.
std::vector<int> olmDownloadSeasons(int year, int month, int count = 5);

// "1st", "2nd", "3rd", "4th", ..., "11th", "12th", "13th", ..., "21st".
std::string olmOrdinal(int n);
// The list choice's item for a list number: "Base list" for 0, otherwise
// the ordinal followed by " list".
std::string olmListItem(int listnumber);

// The archive's file name: sector + "FP" + two-digit list number (or
// "base") + the season's last two digits + "F.zip", e.g. "SBFP1225F.zip"
// and "CCFPbase24F.zip".
std::string olmListFileName(const std::string& sector, int listnumber, int season);
// The server from PISTORA_LIST_SERVER, without a trailing slash, or
// kOlmListServer.
std::string olmListServer();
// server + "/DB/v2/download/fis-list/" + file name.
std::string olmListUrl(const std::string& server, const std::string& filename);

struct TOlmDownloadOptions {
  std::string url;
  std::string target;  // the file written on success
  std::string cafile;  // a CA certificate trusted in addition to the system's
  long timeout = kOlmListTimeout;
  long long maxbytes = kOlmMaxListBytes;
};

// Options for `url` and `target` with the CA file from PISTORA_CA_FILE and
// the timeout from PISTORA_LIST_TIMEOUT (whole seconds > 0) when set.
TOlmDownloadOptions olmDownloadOptions(const std::string& url, const std::string& target);

struct TOlmDownloadResult {
  bool ok = false;
  long status = 0;      // HTTP status of the last response; 0 when none came
  long long bytes = 0;  // body bytes received, after decoding
  std::string contenttype;
  // Why it failed, in one line; empty on success.
  std::string reason;
  // The start of a failed textual response (text/*, JSON, XML), at most
  // kOlmFailedTextMax bytes; never set for a binary one.
  std::string text;
};

class TOlmDownload {
 public:
  TOlmDownload();

  // Downloads as the options say; never raises. Runs on any thread; one
  // run at a time per object.
  TOlmDownloadResult run(const TOlmDownloadOptions& options);

  // Called from the transferring thread, often and at least about once a
  // second, with the body bytes received so far and the announced total (0
  // when unknown).
  std::function<void(long long received, long long total)> onprogress;

  // Set from any thread to stop a running transfer; it ends within about a
  // second with reason "Download cancelled".
  std::atomic<bool> cancel{false};
};

}  // namespace olm
