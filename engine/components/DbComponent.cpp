/*
 * Keeps the two-way owner links consistent: constructing a component joins its owner's list, and
 * destroying one detaches its own components and leaves its owner's list.
 */
#include "DbComponent.h"

#include <algorithm>

namespace nmb::components {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  for (TComponent* c : components_) c->owner_ = nullptr;
  if (owner_) {
    auto& list = owner_->components_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

}  // namespace nmb::components
