#include "Quillbeacon/AddressChangeWatcher.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "Platform/Base/Errors.h"

namespace Quillbeacon {
namespace {

void LogErrno(const wchar_t* what) {
  QB_LOG(1) << what << L" "
            << GetErrorMessage(static_cast<std::int32_t>(Platform::Win32ErrorFromErrno(errno)));
}

}  // namespace

NetlinkAddressChangeWatcher::NetlinkAddressChangeWatcher(AddressChangeCallback callback)
    : callback_(std::move(callback)) {
  socket_ = Platform::FileDescriptor(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket_) {
    LogErrno(L"Couldn't open the address-change socket:");
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    LogErrno(L"Couldn't watch address changes:");
    socket_.Close();
    return;
  }
  if (!stop_) {
    LogErrno(L"Couldn't make the address-change watcher's event:");
    socket_.Close();
    return;
  }
  thread_.Begin([this] { Run(); });
  watching_ = true;
}

NetlinkAddressChangeWatcher::~NetlinkAddressChangeWatcher() {
  if (!watching_)
    return;
  cancel_.Cancel();
  stop_.Set();
  thread_.Join();
}

bool NetlinkAddressChangeWatcher::Drain() {
  alignas(nlmsghdr) char buffer[8192];
  bool changed = false;
  for (;;) {
    const ssize_t size = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (size < 0) {
      // ENOBUFS: the kernel dropped messages for us; something did change.
      if (errno == ENOBUFS)
        changed = true;
      if (errno == EINTR || errno == ENOBUFS)
        continue;
      return changed;
    }
    if (size == 0)
      return changed;
    auto length = static_cast<std::uint32_t>(size);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      switch (header->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWLINK:
        case RTM_DELLINK:
          changed = true;
          break;
        default:
          break;
      }
    }
  }
}

void NetlinkAddressChangeWatcher::Run() {
  // Whatever the callback sends is cancelled when the watcher goes.
  ScopedCancellation cancellation(cancel_.token());
  for (;;) {
    short revents = 0;
    const Platform::StopSignal::Wait wait = stop_.WaitFor(socket_.get(), POLLIN, -1, &revents);
    if (wait == Platform::StopSignal::Wait::kFailed) {
      LogErrno(L"Address-change watch ended:");
      return;
    }
    if (wait != Platform::StopSignal::Wait::kReady)
      return;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      QB_LOG(1) << L"Address-change watch ended: the socket failed.";
      return;
    }
    if (!Drain())
      continue;
    bool stop = false;
    try {
      stop = callback_();
    } catch (const std::exception& error) {
      QB_LOG(1) << L"Exception caught: " << error;
    }
    if (stop)
      return;
  }
}

std::unique_ptr<AddressChangeWatcher> MakeNetlinkAddressChangeWatcher(
    AddressChangeCallback callback) {
  return std::make_unique<NetlinkAddressChangeWatcher>(std::move(callback));
}

}  // namespace Quillbeacon
