/* The reference for the start-up of `zelkor help`: a C program that
 * initialises libcurl and makes the same single GET (the version file, five
 * seconds at most, no proxy), then prints one line. */
#include <curl/curl.h>
#include <stdio.h>

static size_t discard(char* p, size_t size, size_t n, void* user) {
  (void)p;
  (void)user;
  return size * n;
}

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : "http://127.0.0.1:9/version.txt";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(curl);
  printf("Version check: %s\n", curl_easy_strerror(rc));
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
