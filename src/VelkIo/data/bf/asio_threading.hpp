// A ThreadingSupport whose jobs run on a Boost.Asio thread pool.
//
//   boost::asio::thread_pool pool(4);
//   file->set_threading_support(Velk::bf::asio_threading(pool, 4));
//
// The pool must outlive every use of the threading support (keep it alive until the file
// is closed). A job's exception reaches the caller through the job's future.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "VelkIo/data/bf/disk_file_access.hpp"

namespace Velk::bf {

inline ThreadingSupport asio_threading(boost::asio::thread_pool& pool, std::uint64_t count) {
  ThreadingSupport support;
  support.count = count;
  support.launch = [&pool](std::function<void()> job) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    std::future<void> done = task->get_future();
    boost::asio::post(pool, [task] { (*task)(); });
    return done;
  };
  return support;
}

}  // namespace Velk::bf
