#pragma once

#include "store/VLObjectID.h"

#include <memory>

class VLManagedObjectContext;
class VLSqliteStatement;

// A record of the store, owned by shared pointers. Every getter and setter must be used on the
// store's queue (inside performBlock). Setters mark the object changed; save() stores it.
class VLManagedObject : public std::enable_shared_from_this<VLManagedObject> {
public:
    virtual ~VLManagedObject();
    VLManagedObject(const VLManagedObject&) = delete;
    VLManagedObject& operator=(const VLManagedObject&) = delete;

    VLEntity entity() const { return m_id.entity; }
    const VLObjectID& objectID() const { return m_id; }
    // The context the object lives in; null once the context is gone.
    std::shared_ptr<VLManagedObjectContext> managedObjectContext() const { return m_context.lock(); }

    bool isDeleted() const { return m_deleted; }
    // True when the object has no committed values yet: it was inserted and not saved since.
    bool vl_isUnsavedObject() const { return m_insertedUncommitted; }

protected:
    explicit VLManagedObject(VLEntity entity) { m_id.entity = entity; }
    // Called by every setter: records the object as changed in its context.
    void markChanged();

private:
    friend class VLManagedObjectContext;
    // Column values in the order of the entity's column list (see VLManagedObjectContext.cpp).
    virtual void bindColumns(VLSqliteStatement& statement, int firstIndex) const = 0;
    virtual void readColumns(const VLSqliteStatement& statement, int firstColumn) = 0;

    VLObjectID m_id;
    std::weak_ptr<VLManagedObjectContext> m_context;
    bool m_deleted = false;
    bool m_insertedUncommitted = false;
    bool m_inDatabase = false; // a row exists in the connection's current view
    bool m_needsFlush = false; // queued for writing before the next query or save
};

// Declares one stored attribute: a getter, a setter that marks the object changed, and the member.
#define VL_MANAGED_ATTRIBUTE(Type, getter, setter)                                                           \
public:                                                                                                      \
    Type getter() const {                                                                                    \
        return m_##getter;                                                                                   \
    }                                                                                                        \
    void setter(const Type& value) {                                                                         \
        m_##getter = value;                                                                                  \
        markChanged();                                                                                       \
    }                                                                                                        \
                                                                                                             \
private:                                                                                                     \
    Type m_##getter{};
