#pragma once
// The OMX service: parameter and configuration calls on component nodes.
// In this process a codec registers its node and answers the calls itself.
#include <OMX_Video.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>

namespace android {

class IOMX : public virtual RefBase {
 public:
  typedef uint32_t node_id;
  virtual status_t getParameter(node_id node, OMX_INDEXTYPE index, void* params, size_t size) = 0;
  virtual status_t setParameter(node_id node, OMX_INDEXTYPE index, const void* params, size_t size) = 0;
  virtual status_t getConfig(node_id node, OMX_INDEXTYPE index, void* params, size_t size) = 0;
  virtual status_t setConfig(node_id node, OMX_INDEXTYPE index, const void* params, size_t size) = 0;
};

// A component behind a node id; results are OMX_ERRORTYPE values.
class OMXNode : public virtual RefBase {
 public:
  virtual status_t getParameter(OMX_INDEXTYPE index, void* params, size_t size) = 0;
  virtual status_t setParameter(OMX_INDEXTYPE index, const void* params, size_t size) = 0;
  virtual status_t getConfig(OMX_INDEXTYPE index, void* params, size_t size) = 0;
  virtual status_t setConfig(OMX_INDEXTYPE index, const void* params, size_t size) = 0;
};

// Node table of the process's OMX service: a new id (never 0), or 0.
IOMX::node_id hu_omx_register_node(const sp<OMXNode>& node);
void hu_omx_unregister_node(IOMX::node_id id);

}  // namespace android
