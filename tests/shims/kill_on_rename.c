/* Preloaded into a program under test: kills the process with SIGKILL at the moment it is about to rename a
 * file onto the name in VELDMARK_KILL_AT_RENAME (the last path element), before the rename happens. The
 * tests use it to stop an update exactly in the windows where a kill must still leave a sound game. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

static int IsTarget(const char* aNewPath) {
  const char* wanted = getenv("VELDMARK_KILL_AT_RENAME");
  if (wanted == NULL || wanted[0] == 0 || aNewPath == NULL) return 0;
  const char* slash = strrchr(aNewPath, '/');
  return strcmp(slash != NULL ? slash + 1 : aNewPath, wanted) == 0;
}

int rename(const char* aOldPath, const char* aNewPath) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  if (IsTarget(aNewPath)) raise(SIGKILL);
  return real(aOldPath, aNewPath);
}

int renameat(int aOldFolder, const char* aOldPath, int aNewFolder, const char* aNewPath) {
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  if (IsTarget(aNewPath)) raise(SIGKILL);
  return real(aOldFolder, aOldPath, aNewFolder, aNewPath);
}

int renameat2(int aOldFolder, const char* aOldPath, int aNewFolder, const char* aNewPath, unsigned aFlags) {
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  if (IsTarget(aNewPath)) raise(SIGKILL);
  return real(aOldFolder, aOldPath, aNewFolder, aNewPath, aFlags);
}
