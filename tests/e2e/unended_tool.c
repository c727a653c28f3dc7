/* A copy tool for the nightly.cmd cases whose last output has no line end,
   as a tool's may: it writes "|#####     | 50% pull <image>: UNAUTHORIZED"
   (a drawn progress bar, then its complaint) to standard error without one
   and fails, so that the program's failure line follows on the same line. */
#include <stdio.h>

int main(int argc, char **argv) {
  fprintf(stderr, "|#####     | 50%% pull %s: UNAUTHORIZED", argc > 2 ? argv[2] : "");
  fflush(stderr);
  return 1;
}
