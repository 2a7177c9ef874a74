#include "mailbox.h"

#include "quic_connection.h"
#include "quic_endpoint.h"

namespace lunvo::webtransport::h3 {

Result<std::shared_ptr<Mailbox>> Mailbox::Create() {
  auto wake = WakeEvent::Create();
  if (!wake) return Fail(wake.error());
  auto m = std::make_shared<Mailbox>();
  m->event_fd_ = std::move(*wake);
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
  if (wake) event_fd_.Signal();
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
  event_fd_.Clear();
}

bool LoopRef::Run(std::function<void(Connection&)> fn) const {
  return mailbox->Post([key = conn_key, fn = std::move(fn)](Endpoint& ep) {
    if (Connection* c = ep.Find(key)) fn(*c);
  });
}
}  // namespace lunvo::webtransport::h3
