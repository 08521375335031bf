// Doubly linked list of untyped pointers.
#include <aap/aap_util.h>

#include <cerrno>
#include <cstdlib>

#include "sdk_log.h"

namespace {

const char kTag[] = "AAP_LIST";
#define LIST_LOG(level, ...) SDK_LOG(level, kSdkUtilModule, kTag, __VA_ARGS__)

// Frees the node and, if fpFree is given, its data first. fpFree receives the address of
// node_data, not the pointer itself, so it must dereference once to reach the data. With a null
// fpFree the data stays allocated and remains the caller's concern.
void release_node(AAP_LIST_NODE* node, AAP_ListFreeFn fpFree) {
  if (!node) {
    LIST_LOG(1, "Invalid pointer argument");
    return;
  }
  if (node->node_data && fpFree) fpFree(&node->node_data);
  free(node);
}

// Takes the node out of the chain without freeing it. The node must belong to this list, since
// membership isn't checked. The head is tested first, so a lone node, which is both head and tail,
// leaves both ends null. In the tail branch a predecessor therefore exists.
void unlink_node(AAP_LIST* list, AAP_LIST_NODE* node) {
  if (node == list->head) {
    list->head = node->next;
    if (list->head) {
      list->head->prev = nullptr;
    } else {
      list->tail = nullptr;
    }
  } else if (node == list->tail) {
    list->tail = node->prev;
    list->tail->next = nullptr;
  } else {
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
  node->prev = node->next = nullptr;
  list->count--;
}

// calloc leaves prev and next null, so the add functions set only the link on the side that has a
// neighbour.
AAP_LIST_NODE* new_node(void* data) {
  auto* node = static_cast<AAP_LIST_NODE*>(calloc(1, sizeof(AAP_LIST_NODE)));
  if (!node) {
    // errno is saved before logging, because the log calls may change it.
    int err = errno;
    LIST_LOG(1, "Failed to allocate memory for aap list node");
    LIST_LOG(1, "Failed to allocate memory for list Node errno %x", err);
    return nullptr;
  }
  node->node_data = data;
  return node;
}

// Shared body of the two remove-from-end calls. The stored pointer passes to the caller through
// out and only the node is freed. On an empty list out isn't written, so its value means something
// only after AAP_SUCCESS.
uint32_t remove_end(AAP_LIST* list, void** out, bool front) {
  if (!list) {
    LIST_LOG(1, "Invalid pointer argument");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (!out) {
    LIST_LOG(1, "Invalid node pointer argument");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (list->count == 0 || !list->head) return AAP_LIST_EMPTY;
  AAP_LIST_NODE* node = front ? list->head : list->tail;
  *out = node->node_data;
  unlink_node(list, node);
  free(node);
  return AAP_SUCCESS;
}

bool check_search_args(AAP_LIST* list, AAP_ListCompareFn cmp, void* key) {
  if (!list) {
    LIST_LOG(1, "Invalid list pointer");
    return false;
  }
  if (!cmp) {
    LIST_LOG(1, "Invalid compare function pointer");
    return false;
  }
  if (!key) {
    LIST_LOG(1, "Invalid Given data pointer");
    return false;
  }
  return true;
}

}  // namespace

// A zeroed object is a valid empty list: no head, no tail, count 0. The caller's pointer is
// written only on success.
extern "C" uint32_t aap_list_init(AAP_LIST** ppsList) {
  LIST_LOG(6, "Entering");
  if (!ppsList) {
    LIST_LOG(1, "Invalid pointer argument");
    return AAP_ERR_INVALID_PARAMS;
  }
  auto* list = static_cast<AAP_LIST*>(calloc(1, sizeof(AAP_LIST)));
  if (!list) {
    LIST_LOG(1, "Failed to allocate memory for the aap list object");
    return AAP_ERR_NO_MEMORY;
  }
  *ppsList = list;
  LIST_LOG(6, "Exiting");
  return AAP_SUCCESS;
}

// Stores the pointer itself, without copying what it points to; null is accepted as data. Adding A
// and then B this way gives the order B, A.
extern "C" uint32_t aap_list_add_at_beggining(AAP_LIST* psList, void* pvData) {
  if (!psList) {
    LIST_LOG(1, "Invalid pointer argument");
    return AAP_ERR_INVALID_PARAMS;
  }
  AAP_LIST_NODE* node = new_node(pvData);
  if (!node) return AAP_ERR_NO_MEMORY;
  node->next = psList->head;
  if (psList->head) {
    psList->head->prev = node;
  } else {
    // First node: it has to become the tail as well, or removal from the end would find nothing.
    psList->tail = node;
  }
  psList->head = node;
  psList->count++;
  return AAP_SUCCESS;
}

extern "C" uint32_t aap_list_add_at_end(AAP_LIST* psList, void* pvData) {
  if (!psList) {
    LIST_LOG(1, "Invalid pointer argument");
    return AAP_ERR_INVALID_PARAMS;
  }
  AAP_LIST_NODE* node = new_node(pvData);
  if (!node) return AAP_ERR_NO_MEMORY;
  node->prev = psList->tail;
  if (psList->tail) {
    psList->tail->next = node;
  } else {
    psList->head = node;
  }
  psList->tail = node;
  psList->count++;
  return AAP_SUCCESS;
}

extern "C" uint32_t aap_list_get_size(AAP_LIST* psList, uint32_t* puiSize) {
  if (!psList) {
    LIST_LOG(1, "Invalid list pointer");
    return AAP_ERR_INVALID_PARAMS;
  }
  if (!puiSize) {
    LIST_LOG(1, "Invalid pointer for size argument");
    return AAP_ERR_INVALID_PARAMS;
  }
  *puiSize = psList->count;
  return AAP_SUCCESS;
}

// Hands out the first match from the head; the data stays in the list. Finding nothing also
// returns AAP_SUCCESS, so callers must look at the found pointer. fpCompare returns nonzero for a
// match, unlike strcmp.
extern "C" uint32_t aap_list_search_data(AAP_LIST* psList, AAP_ListCompareFn fpCompare, void* pvKey,
                                         void** ppvFound) {
  if (!check_search_args(psList, fpCompare, pvKey)) return AAP_ERR_INVALID_PARAMS;
  if (!ppvFound) {
    LIST_LOG(1, "Invalid pointer for found data argument");
    return AAP_ERR_INVALID_PARAMS;
  }
  *ppvFound = nullptr;
  for (AAP_LIST_NODE* n = psList->head; n; n = n->next) {
    if (fpCompare(n->node_data, pvKey)) {
      *ppvFound = n->node_data;
      break;
    }
  }
  return AAP_SUCCESS;
}

// Removes the first match only; later duplicates stay. No match gives AAP_FAILURE, an empty list
// AAP_LIST_EMPTY.
extern "C" uint32_t aap_list_remove_data(AAP_LIST* psList, AAP_ListCompareFn fpCompare, void* pvKey,
                                         AAP_ListFreeFn fpFree) {
  if (!check_search_args(psList, fpCompare, pvKey)) return AAP_ERR_INVALID_PARAMS;
  if (psList->count == 0 || !psList->head) return AAP_LIST_EMPTY;
  for (AAP_LIST_NODE* n = psList->head; n; n = n->next) {
    if (fpCompare(n->node_data, pvKey)) {
      // Unlinking comes before freeing, so fpFree runs when the list is already consistent. The
      // loop must then return, as n no longer exists.
      unlink_node(psList, n);
      release_node(n, fpFree);
      return AAP_SUCCESS;
    }
  }
  return AAP_FAILURE;
}

extern "C" uint32_t aap_list_remove_from_beggining(AAP_LIST* psList, void** ppvData) {
  return remove_end(psList, ppvData, true);
}

extern "C" uint32_t aap_list_remove_from_end(AAP_LIST* psList, void** ppvData) {
  return remove_end(psList, ppvData, false);
}

// Frees nodes, then the list, and nulls the caller's pointer, so a second call with it gets
// AAP_ERR_INVALID_PARAMS.
extern "C" uint32_t aap_list_dinit(AAP_LIST** ppsList, AAP_ListFreeFn fpFree) {
  LIST_LOG(6, "Entering");
  if (!ppsList || !*ppsList) {
    LIST_LOG(1, "Invalid pointer argument");
    return AAP_ERR_INVALID_PARAMS;
  }
  AAP_LIST* list = *ppsList;
  AAP_LIST_NODE* n = list->head;
  while (n) {
    // The successor is read first because release_node frees n.
    AAP_LIST_NODE* next = n->next;
    release_node(n, fpFree);
    n = next;
  }
  free(list);
  *ppsList = nullptr;
  LIST_LOG(6, "Exiting");
  return AAP_SUCCESS;
}
