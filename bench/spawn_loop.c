/* The least a program can do per image: read a reference from a local file,
   start ./crane.exe with posix_spawn and wait for it. The benchmark holds the
   downloader's per-image cost against this. Usage: spawn_loop LIST */
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
  FILE *list = argc == 2 ? fopen(argv[1], "r") : NULL;
  if (list == NULL) {
    fprintf(stderr, "usage: spawn_loop LIST\n");
    return 2;
  }
  char image[4096];
  char output[] = "192.168.10.10:32362/korel/image";
  while (fgets(image, sizeof image, list) != NULL) {
    image[strcspn(image, "\n")] = '\0';
    char *args[] = {"./crane.exe", "copy", image, output, "--insecure", NULL};
    pid_t pid;
    int status;
    int error = posix_spawn(&pid, args[0], NULL, NULL, args, environ);
    if (error != 0) {
      fprintf(stderr, "spawn_loop: posix_spawn: %s\n", strerror(error));
      return 1;
    }
    waitpid(pid, &status, 0);
  }
  return 0;
}
