/* Source of the data in code_page_tables.cpp: a Windows program that prints
   what the system's code page services (MultiByteToWideChar and
   WideCharToMultiByte without flags) answer. Not part of the build.

     code_page_tables_gen bytes CP...    CP D BB UUUU...  every single byte
     code_page_tables_gen pairs CP...    CP P LLTT UUUU... every lead+trail
                                         pair of a double-byte code page
     code_page_tables_gen encode CP...   CP UUUU BB... uN  every BMP character
                                         (N = default character used)

   Build with x86_64-w64-mingw32-gcc and run on Windows (or a compatible
   system). scripts/code_page_tables.py runs it under Wine and writes the
   single bytes, and the pairs where Windows differs from iconv, into
   platform/code_page_windows_tables.cpp. The tables of
   code_page_tables.cpp hold the encode lines where these answers differ
   from the posix backend's iconv-based results: compare, for each line,
   the output of encodeCodePage (code_page.h) built without the tables. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void printUnits(const WCHAR* w, int n) {
  for (int i = 0; i < n; i++) printf(" %04x", w[i]);
  printf("\n");
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  for (int a = 2; a < argc; ++a) {
    UINT cp = (UINT)atoi(argv[a]);
    if (strcmp(argv[1], "bytes") == 0) {
      for (int b = 0; b < 256; ++b) {
        char c = (char)b;
        WCHAR w[4];
        int n = MultiByteToWideChar(cp, 0, &c, 1, w, 4);
        printf("%u D %02x", cp, b);
        printUnits(w, n);
      }
    } else if (strcmp(argv[1], "pairs") == 0) {
      for (int l = 0x80; l < 256; ++l) {
        if (!IsDBCSLeadByteEx(cp, (BYTE)l)) continue;
        for (int t = 0; t < 256; ++t) {
          char c[2] = {(char)l, (char)t};
          WCHAR w[4];
          int n = MultiByteToWideChar(cp, 0, c, 2, w, 4);
          printf("%u P %02x%02x", cp, l, t);
          printUnits(w, n);
        }
      }
    } else if (strcmp(argv[1], "encode") == 0) {
      for (unsigned u = 1; u < 0x10000; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        WCHAR w = (WCHAR)u;
        char out[8];
        BOOL used = FALSE;
        int n = WideCharToMultiByte(cp, 0, &w, 1, out, 8, NULL, &used);
        printf("%u %04x", cp, u);
        for (int i = 0; i < n; i++) printf(" %02x", (unsigned char)out[i]);
        printf(" u%d\n", used ? 1 : 0);
      }
    }
  }
  return 0;
}
