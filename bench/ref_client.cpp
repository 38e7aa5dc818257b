// The benchmark's reference client under Wine: the least a Windows program
// can do to save a download durably. A plain HTTP GET over Winsock, 1 MiB
// recv calls straight into the file with WriteFile, one FlushFileBuffers at
// the end. No TLS, no progress line, no parsing beyond the response head:
// the I/O limit that nimbra-get.exe is measured against.
//
//   ref_client HOST PORT PATH OUTFILE
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ref_client HOST PORT PATH OUTFILE\n");
    return 2;
  }
  auto narrow = [](const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s += static_cast<char>(*w);
    return s;
  };
  std::string host = narrow(argv[1]), port = narrow(argv[2]), path = narrow(argv[3]);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return 1;
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s == INVALID_SOCKET || connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) return 1;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + port + "\r\nConnection: close\r\n\r\n";
  if (send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) return 1;

  HANDLE out = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  std::vector<char> buf(1 << 20);
  std::string head;
  bool in_body = false;
  unsigned long long body = 0;
  for (;;) {
    int n = recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n < 0) return 1;
    if (n == 0) break;
    const char* data = buf.data();
    std::size_t len = static_cast<std::size_t>(n);
    if (!in_body) {
      head.append(data, len);
      std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      std::string rest = head.substr(end + 4);
      DWORD w = 0;
      if (!rest.empty() && !WriteFile(out, rest.data(), static_cast<DWORD>(rest.size()), &w, nullptr)) return 1;
      body += rest.size();
      continue;
    }
    DWORD w = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(len), &w, nullptr) || w != len) return 1;
    body += len;
  }
  if (!FlushFileBuffers(out)) return 1;
  CloseHandle(out);
  closesocket(s);
  std::printf("%llu\n", body);
  return head.rfind("HTTP/1.1 200", 0) == 0 ? 0 : 1;
}
