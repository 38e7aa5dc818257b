// The demo site's installer: a Windows console program that says hello and
// exits with code 0.
#include <windows.h>

int main() {
  const char text[] = "    (demo installer) Hello from the nimbra demo installer. Nothing was installed.\n";
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &written, nullptr);
  return 0;
}
