/* What the board's armel interposer and its native bridge exchange: one
 * request and one answer per bridged ioctl, over a SOCK_SEQPACKET
 * connection, the caller's descriptor riding along as SCM_RIGHTS. Plain C
 * with fixed-width fields: one side is built by the cross compiler. */
#ifndef VBOARD_ARMEL_BRIDGE_PROTO_H
#define VBOARD_ARMEL_BRIDGE_PROTO_H

#include <stdint.h>

/* Abstract UNIX socket name (without the leading NUL). Abstract names are
 * private to a network namespace, so every board has its own. */
#define VB_BRIDGE_NAME "vboard-armel-ioctl-bridge"

/* The four requests qemu-arm answers with ENOSYS; numbers as the kernel
 * defines them (<linux/i2c-dev.h>, <linux/sockios.h>), equal on both sides. */
#define VB_BRIDGE_I2C_SLAVE_FORCE 0x0706u
#define VB_BRIDGE_I2C_FUNCS       0x0705u
#define VB_BRIDGE_I2C_SMBUS       0x0720u
#define VB_BRIDGE_SIOCETHTOOL     0x8946u

/* Largest payload: union i2c_smbus_data is 34 bytes, struct ethtool_cmd 44. */
#define VB_BRIDGE_DATA_MAX 64

/* How long either side waits for the other before giving up and saying so. */
#define VB_BRIDGE_WAIT_MS 5000

struct vb_bridge_request {
    uint32_t request;     /* one of VB_BRIDGE_* */
    uint32_t arg;         /* I2C_SLAVE_FORCE: the address */
    uint32_t size;        /* I2C_SMBUS: transaction size */
    uint8_t read_write;   /* I2C_SMBUS: I2C_SMBUS_READ or _WRITE */
    uint8_t command;      /* I2C_SMBUS: command byte */
    uint16_t data_len;    /* bytes of `data` that carry the caller's input */
    char ifname[16];      /* SIOCETHTOOL: interface name */
    uint8_t data[VB_BRIDGE_DATA_MAX];
};

struct vb_bridge_answer {
    int32_t result;       /* the ioctl's return value */
    int32_t error;        /* errno when result is -1 */
    uint64_t funcs;       /* I2C_FUNCS: the adapter's functionality bits */
    uint16_t data_len;    /* bytes of `data` to hand back to the caller */
    uint8_t pad[6];
    uint8_t data[VB_BRIDGE_DATA_MAX];
};

#ifdef __cplusplus
static_assert(sizeof(vb_bridge_request) == 96, "request layout differs between the two sides");
static_assert(sizeof(vb_bridge_answer) == 88, "answer layout differs between the two sides");
#else
_Static_assert(sizeof(struct vb_bridge_request) == 96, "request layout differs between the two sides");
_Static_assert(sizeof(struct vb_bridge_answer) == 88, "answer layout differs between the two sides");
#endif

#endif
