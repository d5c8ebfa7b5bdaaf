// A Windows program that holds a file open the way another program would:
//   hold_file NAME SHARING
// opens NAME for reading and writing, sharing it with others for "read",
// "readwrite", "none" or "all", writes "held" and a line end to standard output, and waits
// until its standard input ends.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  DWORD sharing = 0;
  if (lstrcmpW(argv[2], L"read") == 0) {
    sharing = FILE_SHARE_READ;
  } else if (lstrcmpW(argv[2], L"readwrite") == 0) {
    sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  } else if (lstrcmpW(argv[2], L"all") == 0) {
    sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  } else if (lstrcmpW(argv[2], L"none") != 0) {
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\r\n", 6, &n, nullptr);
  char b = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &b, 1, &n, nullptr) && n == 1) {
  }
  CloseHandle(file);
  return 0;
}
