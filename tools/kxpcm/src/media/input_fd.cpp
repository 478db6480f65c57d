/*
 * Waits for input whether or not the descriptor blocks: read_input returns after one successful
 * read, which read_input_fully repeats until n bytes or the end.
 */
#include "media/input_fd.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace kxpcm_tool {

long read_input(int fd, uint8_t *into, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, into, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A non-blocking descriptor with nothing to read yet: wait for it.
    pollfd p{fd, POLLIN, 0};
    // No timeout; a hang-up also ends the wait, and the next read() reports it.
    while (::poll(&p, 1, -1) < 0)
      if (errno != EINTR) return -1;
  }
}

long read_input_fully(int fd, uint8_t *into, size_t n) {
  size_t done = 0;
  while (done < n) {
    const long got = read_input(fd, into + done, n - done);
    // The count of bytes already stored is lost here.
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<long>(done);
}

} // namespace kxpcm_tool
