// Downloads of image addresses ("http://", "https://", "ftp://") into a
// stream, for the image library's loads from an address.
//
// An address is split by the program's own rules (ParseUrlAddress) and handed
// to the transfer library rebuilt, percent-encoded where a byte may not stand
// as it is. The transfer is an HttpGetTo (httpclient.h) with ftp allowed:
// certificates are verified, at most 5 redirects and never from https down to
// http, any 2xx status is a success, a body in a content coding (gzip,
// deflate, ...) is decoded, and a body short of its announced length, a
// coding that cannot be decoded, a read error, an FTP error, an oversize
// body, a silent server or an abort all fail the download.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/rtl/rtlstreams.h"

enum TUrlScheme { usOther = 0, usHTTP = 1, usHTTPS = 2, usFTP = 3 };

// The parts of an address.
struct TUrlAddress {
  TUrlScheme Scheme = usOther;
  std::string Host;  // an IPv6 address without its brackets
  int Port = 0;
  // From the first "/" after the host on, query included, fragment dropped,
  // as typed (TransferUrl encodes it).
  std::string Path;
  // Given before the host as "user:password@"; percent-decoded.
  std::string User, Password;
};

// Splits Address: the scheme (compared without case), the host part up to the
// first "/" (an address without one fails), "user:password@" before the host
// (a user without ":" fails), and the port after the host (a text that is not
// a number gives 80; a number outside 1..65535 fails); without a port the
// scheme's own (80, 443, 21). False with Reason when the address is refused.
bool ParseUrlAddress(const std::string& Address, TUrlAddress& Parts, std::string& Reason);

// The address the transfer library is given: scheme, host (IPv6 in
// brackets), port and the path with every byte outside the printable ASCII
// set, and every "%" not followed by two hex digits, percent-encoded. The
// credentials are not part of it.
std::string TransferUrl(const TUrlAddress& Parts);

// The path of Address without its query and fragment ("" when Address cannot
// be split): what a file type is guessed from.
std::string UrlPathName(const std::string& Address);

struct TUrlProxy {
  std::string Address;  // "" : a direct connection
  std::string User, Password;
};

struct TUrlDownloadOptions {
  TUrlProxy Proxy;
  // Largest body accepted, bytes (0: no limit).
  int64_t MaxBytes = 0;
  // Seconds to connect; seconds below 1 byte per second before giving up.
  long ConnectTimeout = 15;
  long LowSpeedTime = 30;
  // Percent of the announced length received, when a length is announced.
  std::function<void(int Percent)> Progress;
  // Set by another thread to end the transfer (polled at least once a second).
  const std::atomic<bool>* Aborting = nullptr;
};

struct TUrlDownloadResult {
  bool Ok = false;
  // The extension for the data, with its dot: from the server's content type
  // for http and https, from the path for ftp and when the type gives none;
  // only letters and digits, at most 10 of them ("" when there is none).
  std::string Extension;
  // Why the download failed ("" when Ok), naming the address's host.
  std::string Reason;
  // The protocol marked where the body ends (a length, chunked coding's last
  // chunk, an HTTP/2 stream's end), and the transfer checked it. When it did
  // not (an HTTP/1.0 answer ended by closing the connection), a connection
  // lost half-way cannot be told from the body's end.
  bool Delimited = false;
};

// Appends the resource at Address to Stream. On failure Stream may hold a part
// of it, which the caller discards.
TUrlDownloadResult DownloadUrlToStream(const std::string& Address, TStream& Stream,
                                       const TUrlDownloadOptions& Options = {});
