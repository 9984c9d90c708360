// The port-mapping library libUpnp.so as its callers see it: the records that cross the boundary, the
// completion callback, the result codes and the ten exported functions. A program loads the library at
// run time and binds the functions by these names.
//
// Failure contract: results are 32-bit codes (0 success, 1 nothing sent, negative failures); the library
// shows nothing and writes no log. Texts are NUL-terminated bytes and are copied before a call returns.
// Threads: add and get-all jobs run on job threads of their own and call back there; a removal runs on the
// caller's thread. UPNP_CleanUp returns only when no job thread started before it runs any more and none
// of their callbacks will be called; it may be called from a callback.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UPNP_PORT_MAPPING_ITEM {
    uint16_t InternalPort;
    uint16_t ExternalPort;   // 0 on input: the internal port's number
    uint16_t Protocol;       // 0 TCP, anything else UDP (on output 1 UDP, 0 TCP)
    const char* RemoteHost;  // NULL on input: none
    const char* Description;
    const char* InternalClient;  // dotted IPv4
} UPNP_PORT_MAPPING_ITEM;

typedef struct UPNP_REMOVE_ITEM {
    uint16_t ExternalPort;
    uint16_t Protocol;  // 0 TCP, anything else UDP
    const char* RemoteHost;
} UPNP_REMOVE_ITEM;

// kind: 0 add, 1 removal, 2 get-all. result: the job's code, or for get-all the number of mappings now
// cached (-1 when no gateway is known). value: for an add the external port of the last attempt.
typedef void (*UPNP_JOB_CALLBACK)(int32_t kind, int32_t result, int32_t value, uint32_t userData);

#define UPNP_S_OK ((int32_t)0)
#define UPNP_S_NOTHING_SENT ((int32_t)1)
#define UPNP_E_ADD_NO_GATEWAY ((int32_t)0x80040202)
#define UPNP_E_NO_RESPONSE ((int32_t)0x80040203)
#define UPNP_E_NOT_CONFIRMED ((int32_t)0x80040205)
#define UPNP_E_DISCOVERY_FAILED ((int32_t)0x80040206)
#define UPNP_E_PORT_CONFLICT ((int32_t)0x80040207)
#define UPNP_E_NO_CONTROL_URL ((int32_t)0x80040208)
#define UPNP_E_CONNECT_FAILED ((int32_t)0x80040209)
#define UPNP_E_BIND_FAILED ((int32_t)0x80040210)
#define UPNP_E_ACTION_FAILED ((int32_t)0x80040211)
#define UPNP_E_FAIL ((int32_t)0x80004005)

// Booleans are 1 or 0.
int32_t UPNP_AddNatPortMapping(const UPNP_PORT_MAPPING_ITEM* item, UPNP_JOB_CALLBACK callback,
                               uint32_t userData);
void UPNP_CleanUp(void);
int32_t UPNP_GetActionTimeout(void);
int32_t UPNP_GetAllPortMappingInfo(UPNP_JOB_CALLBACK callback, uint32_t userData);
const char* UPNP_GetDeviceInfo(int32_t kind);
int32_t UPNP_GetPortMappingItem(int32_t index, UPNP_PORT_MAPPING_ITEM* item);
int32_t UPNP_RemovePortMapping(const UPNP_REMOVE_ITEM* item, UPNP_JOB_CALLBACK callback, uint32_t userData);
void UPNP_SetActionTimeout(int32_t milliseconds);
void UPNP_SetBindAddress(const char* address);
void UPNP_StartUp(void);

// The library's file name, looked for beside the program that loads it.
#define UPNP_LIBRARY_FILE "libUpnp.so"

#ifdef __cplusplus
}
#endif
