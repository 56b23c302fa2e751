// An ordered map from text keys to values whose copies share what they have in common: a copy
// costs one counted reference, and changing a map copies only the path from the root to the
// key it changes (a balanced tree, so about log2(size) small nodes) and that key's own entry,
// while everything else stays shared with the copies. Releasing a map frees only what no other
// copy holds. So a chain can hand every reader its state at each head for what changed since
// the last one.
//
// Reads take what a std::map of the same contents gives: find, iteration in key order, size,
// at, contains and == answer alike. Entries are never removed one by one (ids of a chain are
// never removed); clear empties the whole map.
//
// Copies are independent values: any copies may be read, changed and destroyed on different
// threads at the same time. One map object, like a standard container, may be read from several
// threads but not changed while anything else uses it; a change (or the map's end) invalidates
// its iterators and references into it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace brimoth::trust {

template <class V>
class SharedMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<const std::string, V>;
  using size_type = std::size_t;

 private:
  // An AVL tree of height h holds at least Fibonacci(h + 2) - 1 entries.
  static constexpr std::uint8_t kMaxHeight = 48;

  // Nodes and entries are shared by counted references: from the nodes of every version that
  // holds them, and from the maps' roots. One whose count is 1 belongs to one map alone, which
  // may then change it in place.
  struct Item {
    Item(std::string key, V value) : kv(std::move(key), std::move(value)) {}
    Item(const Item& other) : kv(other.kv) {}
    std::atomic<std::uint32_t> refs{1};
    value_type kv;
  };
  struct Node {
    std::atomic<std::uint32_t> refs{1};
    std::uint8_t height = 1;
    Node* left = nullptr;
    Node* right = nullptr;
    Item* item = nullptr;
  };

 public:
  // The heap one entry takes beside its key's and value's own: its tree node and the block
  // holding the pair, with the allocator's header of each.
  static constexpr std::size_t kEntryBytes = sizeof(Node) + sizeof(Item) + 32;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SharedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return Top()->item->kv; }
    pointer operator->() const { return &Top()->item->kv; }
    const_iterator& operator++() {
      const Node* done = stack_[--depth_];
      PushLeft(done->right);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.Top() == b.Top();
    }

   private:
    friend class SharedMap;
    const Node* Top() const { return depth_ == 0 ? nullptr : stack_[depth_ - 1]; }
    void PushLeft(const Node* n) {
      for (; n != nullptr; n = n->left) stack_[depth_++] = n;
    }

    // The nodes whose entries are yet to come, the current one on top: the path from the root,
    // less the nodes already passed on the left.
    std::array<const Node*, kMaxHeight> stack_{};
    std::uint8_t depth_ = 0;
  };
  using iterator = const_iterator;

  SharedMap() = default;
  SharedMap(const SharedMap& other) noexcept : root_(Acquire(other.root_)), size_(other.size_) {}
  SharedMap(SharedMap&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SharedMap& operator=(SharedMap other) noexcept {
    swap(other);
    return *this;
  }
  ~SharedMap() { Release(root_); }

  void swap(SharedMap& other) noexcept {
    std::swap(root_, other.root_);
    std::swap(size_, other.size_);
  }

  bool empty() const { return size_ == 0; }
  size_type size() const { return size_; }

  const_iterator begin() const {
    const_iterator it;
    it.PushLeft(root_);
    return it;
  }
  const_iterator end() const { return const_iterator(); }

  const_iterator find(std::string_view key) const {
    const_iterator it;
    for (const Node* n = root_; n != nullptr;) {
      const int c = key.compare(n->item->kv.first);
      if (c == 0) {
        it.stack_[it.depth_++] = n;
        return it;
      }
      // A node passed on the left comes after the key, so it stays on the way.
      if (c < 0) it.stack_[it.depth_++] = n;
      n = c < 0 ? n->left : n->right;
    }
    return end();
  }
  bool contains(std::string_view key) const { return Lookup(key) != nullptr; }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // As std::map::at: std::out_of_range for a key the map does not hold.
  const V& at(std::string_view key) const {
    const Node* n = Lookup(key);
    if (n == nullptr) throw std::out_of_range("SharedMap::at: no such key");
    return n->item->kv.second;
  }

  // Adds `key` with `value`; false, changing nothing, when the key is there already. What can
  // throw (the entry's and the nodes' allocations) comes before the tree is touched: on a throw
  // this map and its copies are as they were.
  bool insert(std::string key, V value) {
    const Path path = Walk(key);
    if (path.found != nullptr) return false;
    std::unique_ptr<Item> item(new Item(std::move(key), std::move(value)));
    NodePool pool;
    pool.Fill(path.copies + 1);  // and the new leaf
    root_ = InsertAt(root_, item.release(), pool);
    // A tree this high would hold more than 10^10 entries.
    if (root_->height >= kMaxHeight) std::abort();
    ++size_;
    return true;
  }

  // Calls `change` on this map's own value of `key` (copies keep theirs); false, changing
  // nothing, when the key is not there. When the entry is shared, `change` runs on a copy made
  // before the tree is touched, so on a throw (of the copy, of `change`, of the nodes'
  // allocations) this map and its copies are as they were. When this map alone holds the entry
  // and its path, `change` runs on the value in place, as on a std::map's element.
  template <class F>
  bool update(std::string_view key, F&& change) {
    const Path path = Walk(key);
    if (path.found == nullptr) return false;
    Item* item = path.found->item;
    // The count read 1 only after every other holder's release, so their reads are done.
    if (path.copies == 0 && item->refs.load(std::memory_order_acquire) == 1) {
      change(item->kv.second);
      return true;
    }
    std::unique_ptr<Item> fresh(new Item(*item));
    change(fresh->kv.second);
    NodePool pool;
    pool.Fill(path.copies);
    root_ = UpdateAt(root_, key, fresh.release(), pool);
    return true;
  }

  void clear() {
    Release(root_);
    root_ = nullptr;
    size_ = 0;
  }

  // Equal sizes and, in key order, equal keys and values; maps that share their root are equal
  // at once.
  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    if (a.size_ != b.size_) return false;
    return a.root_ == b.root_ || std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // The node a key's path ends on (null when the key is not there), and how many nodes of the
  // path a change must copy: those from the first one held by more than one map or node (which
  // shares everything below it) down. Holders of a node this map alone reaches cannot multiply
  // meanwhile, so a change copies no more than this.
  struct Path {
    const Node* found = nullptr;
    std::size_t copies = 0;
  };
  Path Walk(std::string_view key) const {
    Path p;
    bool shared = false;
    for (const Node* n = root_; n != nullptr;) {
      shared = shared || n->refs.load(std::memory_order_relaxed) != 1;
      if (shared) ++p.copies;
      const int c = key.compare(n->item->kv.first);
      if (c == 0) {
        p.found = n;
        break;
      }
      n = c < 0 ? n->left : n->right;
    }
    return p;
  }

  // Nodes allocated before a change touches the tree, for the walk that makes it and cannot
  // fail; those it leaves unused go with the pool.
  class NodePool {
   public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() {
      for (std::size_t i = 0; i < size_; ++i) delete nodes_[i];
    }
    void Fill(std::size_t n) {
      for (; size_ < n; ++size_) nodes_[size_] = new Node;
    }
    Node* Take() noexcept {
      if (size_ == 0) std::abort();  // Walk counted every node a change copies
      return nodes_[--size_];
    }

   private:
    std::array<Node*, kMaxHeight + 1> nodes_;  // the first size_ are set
    std::size_t size_ = 0;
  };

  static Node* Acquire(Node* n) {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  static Item* AcquireItem(Item* i) {
    i->refs.fetch_add(1, std::memory_order_relaxed);
    return i;
  }
  static void ReleaseItem(Item* i) {
    if (i->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete i;
  }
  // Gives up one reference; what that was the last reference to goes, and with it its own
  // references. Recurses on the left (no deeper than the tree is high), loops on the right.
  static void Release(Node* n) {
    while (n != nullptr && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ReleaseItem(n->item);
      Release(n->left);
      Node* right = n->right;
      delete n;
      n = right;
    }
  }

  // `n`, a reference the caller holds, as a node that only the caller reaches: itself when no
  // one else holds it, else a copy (sharing its children and entry) in place of the caller's
  // reference. The count read 1 only after every other holder's release, so their reads of the
  // node are done.
  static Node* Own(Node* n, NodePool& pool) noexcept {
    if (n->refs.load(std::memory_order_acquire) == 1) return n;
    Node* copy = pool.Take();
    copy->height = n->height;
    copy->left = Acquire(n->left);
    copy->right = Acquire(n->right);
    copy->item = AcquireItem(n->item);
    Release(n);
    return copy;
  }

  static std::uint8_t Height(const Node* n) { return n == nullptr ? 0 : n->height; }
  static void Fix(Node* n) {
    n->height = static_cast<std::uint8_t>(1 + std::max(Height(n->left), Height(n->right)));
  }
  // The rotations move references between nodes that the caller owns, so no count changes.
  static Node* RotateRight(Node* n, NodePool& pool) noexcept {
    Node* l = n->left = Own(n->left, pool);
    n->left = l->right;
    l->right = n;
    Fix(n);
    Fix(l);
    return l;
  }
  static Node* RotateLeft(Node* n, NodePool& pool) noexcept {
    Node* r = n->right = Own(n->right, pool);
    n->right = r->left;
    r->left = n;
    Fix(n);
    Fix(r);
    return r;
  }
  // `n` is owned and its subtrees balanced, their heights at most two apart. After an insert,
  // the nodes a rotation moves are on the inserted key's path, owned already.
  static Node* Rebalance(Node* n, NodePool& pool) noexcept {
    const int balance = Height(n->left) - Height(n->right);
    if (balance > 1) {
      n->left = Own(n->left, pool);
      if (Height(n->left->right) > Height(n->left->left)) n->left = RotateLeft(n->left, pool);
      return RotateRight(n, pool);
    }
    if (balance < -1) {
      n->right = Own(n->right, pool);
      if (Height(n->right->left) > Height(n->right->right)) n->right = RotateRight(n->right, pool);
      return RotateLeft(n, pool);
    }
    Fix(n);
    return n;
  }

  // The key of `item` is not in the subtree of `n`.
  static Node* InsertAt(Node* n, Item* item, NodePool& pool) noexcept {
    if (n == nullptr) {
      Node* leaf = pool.Take();
      leaf->item = item;
      return leaf;
    }
    n = Own(n, pool);
    if (item->kv.first < n->item->kv.first) {
      n->left = InsertAt(n->left, item, pool);
    } else {
      n->right = InsertAt(n->right, item, pool);
    }
    return Rebalance(n, pool);
  }

  // The key is in the subtree of `n`; its entry becomes `item`.
  static Node* UpdateAt(Node* n, std::string_view key, Item* item, NodePool& pool) noexcept {
    n = Own(n, pool);
    const int c = key.compare(n->item->kv.first);
    if (c < 0) {
      n->left = UpdateAt(n->left, key, item, pool);
    } else if (c > 0) {
      n->right = UpdateAt(n->right, key, item, pool);
    } else {
      ReleaseItem(std::exchange(n->item, item));
    }
    return n;
  }

  const Node* Lookup(std::string_view key) const {
    const Node* n = root_;
    while (n != nullptr) {
      const int c = key.compare(n->item->kv.first);
      if (c == 0) return n;
      n = c < 0 ? n->left : n->right;
    }
    return nullptr;
  }

  Node* root_ = nullptr;
  size_type size_ = 0;
};

}  // namespace brimoth::trust
