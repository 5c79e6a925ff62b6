// The component base of the data-access framework: a name and an owner.
//
// Ownership is plain C++ (unique_ptr members of the window or module that
// builds the components); the owner only keeps a list of the components it
// holds so that components can find their siblings. A component leaves its
// owner's list when destroyed, and an owner that goes first detaches its
// components.
#pragma once

#include <string>
#include <vector>

namespace nmb::components {

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::vector<TComponent*>& Components() const { return components_; }
  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name) { name_ = name; }
  // Called once all properties are set, as after loading from a definition.
  virtual void Loaded() {}

 protected:
  // Called on the owner when a component joins it; may raise to refuse.
  virtual void ComponentAdded(TComponent* c) {}

 private:
  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;
};

}  // namespace nmb::components
