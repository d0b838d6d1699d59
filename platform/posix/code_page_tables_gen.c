/* Generator of the data in code_page_tables.cpp: a Windows program that
   prints what the system's code page services answer, one line each:
     CP D BB UUUU   byte BB of code page CP decodes to unit UUUU
     CP E UUUU BB   unit UUUU encodes to byte BB without the default
                    character, though BB does not decode to UUUU (best fit)
   Build with x86_64-w64-mingw32-gcc, run on Windows (or under Wine) with
   the code pages as arguments; the D lines that differ from the posix
   backend's iconv tables and the E lines of the ANSI code pages (874,
   1250..1258) form the tables. Not part of the build. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    UINT cp = (UINT)atoi(argv[a]);
    WCHAR dec[256];
    for (int b = 0; b < 256; ++b) {
      char c = (char)b;
      WCHAR w = 0;
      int n = MultiByteToWideChar(cp, 0, &c, 1, &w, 1);
      dec[b] = n == 1 ? w : 0xFFFF;
      printf("%u D %02x %04x\n", cp, b, dec[b]);
    }
    for (unsigned u = 1; u < 0x10000; ++u) {
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      WCHAR w = (WCHAR)u;
      char out[8];
      BOOL used = FALSE;
      int n = WideCharToMultiByte(cp, 0, &w, 1, out, 8, NULL, &used);
      if (n == 1 && !used && dec[(unsigned char)out[0]] != w)
        printf("%u E %04x %02x\n", cp, u, (unsigned char)out[0]);
    }
  }
  return 0;
}
