#include "mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "quic_connection.h"
#include "quic_endpoint.h"

namespace lunvo::h3 {

Result<std::shared_ptr<Mailbox>> Mailbox::Create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("eventfd", errno));
  auto m = std::make_shared<Mailbox>();
  m->event_fd_.reset(fd);
  return m;
}

bool Mailbox::Post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd_.get(), &one, sizeof one);
  }
  return true;
}

std::vector<Mailbox::Task> Mailbox::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(tasks_, {});
}

void Mailbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  tasks_.clear();
}

void Mailbox::Drain() {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(event_fd_.get(), &v, sizeof v);
}

bool LoopRef::Run(std::function<void(Connection&)> fn) const {
  return mailbox->Post([key = conn_key, fn = std::move(fn)](Endpoint& ep) {
    if (Connection* c = ep.Find(key)) fn(*c);
  });
}
}  // namespace lunvo::h3
