/* Verifies a bundle inside this process with the embedded verifier, as POST /verify would,
 * then sends it again to show the replay record refusing the same invocation.
 *
 *   cc verify.c $(pkg-config --cflags --libs vek) -o verify
 *   ./verify bundle.json        (the /verify request body, e.g. from `vekctl demo`)
 *
 * Exit status 0 when the bundle was allowed, 1 when it was refused, 2 on an error. */
#include <stdio.h>
#include <stdlib.h>
#include <vek/vek.h>

/* The whole file in memory; NULL when it cannot be read. */
static char* read_file(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 4096, n = 0;
  char* buf = malloc(cap);
  while (buf != NULL) {
    n += fread(buf + n, 1, cap - n, f);
    if (n < cap) break;
    char* bigger = realloc(buf, cap *= 2);
    if (bigger == NULL) free(buf);
    buf = bigger;
  }
  int failed = ferror(f);
  fclose(f);
  if (failed) {
    free(buf);
    return NULL;
  }
  *len = n;
  return buf;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s BUNDLE.json\n", argv[0]);
    return 2;
  }
  size_t len = 0;
  char* body = read_file(argv[1], &len);
  if (body == NULL) {
    perror(argv[1]);
    return 2;
  }

  /* The service's settings, by the same names; everything else keeps its default. */
  const char* settings[] = {"DID_CACHE_SIZE=1000", "NONCE_STORE_TTL_SECS=3600", "LOG_LEVEL=warn"};
  vek_verifier* verifier = NULL;
  char* error = NULL;
  if (vek_verifier_new(settings, sizeof settings / sizeof settings[0], &verifier, &error) !=
      VEK_OK) {
    fprintf(stderr, "vek: %s\n", error);
    vek_string_free(error);
    free(body);
    return 2;
  }

  int status = 2;
  for (int attempt = 1; attempt <= 2; attempt++) {
    vek_answer* answer = NULL;
    vek_code code = vek_verify(verifier, body, len, &answer, &error);
    if (code != VEK_OK) {
      fprintf(stderr, "vek: %s\n", error);
      vek_string_free(error);
      break;
    }
    if (vek_answer_allowed(answer)) {
      printf("attempt %d: allowed, status %d\n", attempt, vek_answer_status(answer));
      printf("facts: %s\n", vek_answer_facts(answer));
    } else {
      printf("attempt %d: refused, status %d, code %s\n", attempt, vek_answer_status(answer),
             vek_answer_code(answer));
    }
    if (attempt == 1) status = vek_answer_allowed(answer) ? 0 : 1;
    vek_answer_free(answer);
  }

  vek_verifier_free(verifier);
  free(body);
  return status;
}
