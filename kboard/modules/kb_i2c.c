// SPDX-License-Identifier: GPL-2.0
/*
 * I2C bus 0 of the board: an adapter whose SMBus transfers are answered by
 * models of the SE97B temperature sensor (0x18) and of the four one-byte
 * ports of the MAX7325 expander (0x58, 0x59, 0x68, 0x69). Every other
 * address does not acknowledge.
 *
 * Knobs under /sys/kernel/debug/kboard/:
 *   temp_mdeg  the sensor's temperature in thousandths of a degree
 *   nak        an address that stops acknowledging (-1 for none)
 *   ports      the four port bytes (read only)
 *   bar        every write to the bar port 0x58 as "<monotonic ns> <byte>",
 *              drained by reading
 */
#include <linux/debugfs.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>

#define SE97B_ADDR 0x18
#define BAR_PORT 0x58
#define BAR_RING 512

static const int port_addrs[4] = { 0x58, 0x59, 0x68, 0x69 };

static DEFINE_MUTEX(lock);
static u16 sensor_reg[8] = { 0x0037, 0, 0, 0, 0, 0, 0x1131, 0xA203 };
static int sensor_pointer;
static int temp_mdeg = 40000;
static int nak_addr = -1;
static u8 ports[4] = { 0xff, 0xff, 0xff, 0xff };

struct bar_write {
	u64 t_ns;
	u8 byte;
};
static struct bar_write bar_ring[BAR_RING];
static unsigned int bar_head, bar_count;
static unsigned long bar_dropped;

static int port_index(int addr)
{
	int i;

	for (i = 0; i < 4; i++)
		if (port_addrs[i] == addr)
			return i;
	return -1;
}

/* Limits hold quarter degrees in bits 12..2; compared in sixteenths. */
static int limit_sixteenths(u16 reg)
{
	int q = (reg >> 2) & 0x7ff;

	if (q & 0x400)
		q -= 0x800;
	return q * 4;
}

static u16 temperature_register(void)
{
	int sixteenths = temp_mdeg * 16 / 1000;
	u16 r = (u16)sixteenths & 0x1fff;

	if (sixteenths >= limit_sixteenths(sensor_reg[4]))
		r |= 0x8000;
	if (sixteenths > limit_sixteenths(sensor_reg[2]))
		r |= 0x4000;
	if (sixteenths < limit_sixteenths(sensor_reg[3]))
		r |= 0x2000;
	return r;
}

static u16 sensor_read(int reg)
{
	if (reg == 5)
		return temperature_register();
	return reg >= 0 && reg < 8 ? sensor_reg[reg] : 0;
}

static void sensor_write(int reg, u16 value)
{
	if (reg == 1)
		sensor_reg[1] = value & 0x07ff;
	if (reg >= 2 && reg <= 4)
		sensor_reg[reg] = value & 0x1ffc;
}

/* The sensor sends the most significant byte first; SMBus words are LSB first. */
static int sensor_xfer(char rw, u8 command, int size, union i2c_smbus_data *data)
{
	switch (size) {
	case I2C_SMBUS_QUICK:
		return 0;
	case I2C_SMBUS_BYTE:
		if (rw == I2C_SMBUS_READ)
			data->byte = sensor_read(sensor_pointer) >> 8;
		else
			sensor_pointer = command;
		return 0;
	case I2C_SMBUS_BYTE_DATA:
		sensor_pointer = command;
		if (rw == I2C_SMBUS_READ)
			data->byte = sensor_read(sensor_pointer) >> 8;
		return 0; /* a one-byte write leaves a word register unchanged */
	case I2C_SMBUS_WORD_DATA:
		sensor_pointer = command;
		if (rw == I2C_SMBUS_READ)
			data->word = swab16(sensor_read(sensor_pointer));
		else
			sensor_write(sensor_pointer, swab16(data->word));
		return 0;
	}
	return -EOPNOTSUPP;
}

static void bar_record(u8 byte)
{
	unsigned int slot;

	if (bar_count == BAR_RING) {
		bar_head = (bar_head + 1) % BAR_RING;
		bar_count--;
		bar_dropped++;
	}
	slot = (bar_head + bar_count) % BAR_RING;
	bar_ring[slot].t_ns = ktime_get_ns();
	bar_ring[slot].byte = byte;
	bar_count++;
}

/* The expander has no registers: every byte written lands on the pins. */
static int port_xfer(int idx, char rw, u8 command, int size, union i2c_smbus_data *data)
{
	int write = rw == I2C_SMBUS_WRITE;

	switch (size) {
	case I2C_SMBUS_QUICK:
		return 0;
	case I2C_SMBUS_BYTE:
		if (write)
			ports[idx] = command;
		else
			data->byte = ports[idx];
		break;
	case I2C_SMBUS_BYTE_DATA:
		ports[idx] = command;
		if (write)
			ports[idx] = data->byte;
		else
			data->byte = ports[idx];
		write = 1;
		break;
	case I2C_SMBUS_WORD_DATA:
		ports[idx] = command;
		if (write)
			ports[idx] = data->word >> 8;
		else
			data->word = ports[idx] | ports[idx] << 8;
		write = 1;
		break;
	default:
		return -EOPNOTSUPP;
	}
	if (write && port_addrs[idx] == BAR_PORT)
		bar_record(ports[idx]);
	return 0;
}

static int kb_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags,
			 char rw, u8 command, int size, union i2c_smbus_data *data)
{
	int idx, err;

	mutex_lock(&lock);
	idx = port_index(addr);
	if (addr == nak_addr)
		err = -ENXIO;
	else if (addr == SE97B_ADDR)
		err = sensor_xfer(rw, command, size, data);
	else if (idx >= 0)
		err = port_xfer(idx, rw, command, size, data);
	else
		err = -ENXIO;
	mutex_unlock(&lock);
	return err;
}

static u32 kb_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
	       I2C_FUNC_SMBUS_WORD_DATA;
}

static const struct i2c_algorithm kb_algo = {
	.smbus_xfer = kb_smbus_xfer,
	.functionality = kb_functionality,
};

static struct i2c_adapter kb_adapter = {
	.owner = THIS_MODULE,
	.class = I2C_CLASS_HWMON,
	.algo = &kb_algo,
	.name = "kboard bus 0",
	.nr = 0,
};

/* Signed decimal knobs: the temperature may go below zero. */
static ssize_t int_read(struct file *f, char __user *buf, size_t len, loff_t *ppos)
{
	char text[24];
	int n;

	mutex_lock(&lock);
	n = scnprintf(text, sizeof(text), "%d\n", *(int *)f->private_data);
	mutex_unlock(&lock);
	return simple_read_from_buffer(buf, len, ppos, text, n);
}

static ssize_t int_write(struct file *f, const char __user *buf, size_t len, loff_t *ppos)
{
	int val, err = kstrtoint_from_user(buf, len, 0, &val);

	if (err)
		return err;
	mutex_lock(&lock);
	*(int *)f->private_data = val;
	mutex_unlock(&lock);
	return len;
}

static const struct file_operations int_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = int_read,
	.write = int_write,
	.llseek = default_llseek,
};

static ssize_t ports_read(struct file *f, char __user *buf, size_t len, loff_t *ppos)
{
	char text[64];
	int n;

	mutex_lock(&lock);
	n = scnprintf(text, sizeof(text), "0x58=%02x 0x59=%02x 0x68=%02x 0x69=%02x\n",
		      ports[0], ports[1], ports[2], ports[3]);
	mutex_unlock(&lock);
	return simple_read_from_buffer(buf, len, ppos, text, n);
}

static const struct file_operations ports_fops = {
	.owner = THIS_MODULE,
	.read = ports_read,
	.llseek = default_llseek,
};

/* Each read hands out the writes recorded since the last one, whole lines only. */
static ssize_t bar_read(struct file *f, char __user *buf, size_t len, loff_t *ppos)
{
	char line[48];
	size_t done = 0;

	for (;;) {
		struct bar_write w;
		int n;

		mutex_lock(&lock);
		if (!bar_count) {
			mutex_unlock(&lock);
			break;
		}
		w = bar_ring[bar_head];
		n = scnprintf(line, sizeof(line), "%llu %u\n", (unsigned long long)w.t_ns, w.byte);
		if (done + n > len) {
			mutex_unlock(&lock);
			break;
		}
		bar_head = (bar_head + 1) % BAR_RING;
		bar_count--;
		mutex_unlock(&lock);
		if (copy_to_user(buf + done, line, n))
			return done ? done : -EFAULT;
		done += n;
	}
	return done;
}

static const struct file_operations bar_fops = {
	.owner = THIS_MODULE,
	.read = bar_read,
	.llseek = noop_llseek,
};

static struct dentry *dir;

static int __init kb_i2c_init(void)
{
	int err = i2c_add_numbered_adapter(&kb_adapter);

	if (err)
		return err;
	dir = debugfs_create_dir("kboard", NULL);
	debugfs_create_file("temp_mdeg", 0600, dir, &temp_mdeg, &int_fops);
	debugfs_create_file("nak", 0600, dir, &nak_addr, &int_fops);
	debugfs_create_file("ports", 0400, dir, NULL, &ports_fops);
	debugfs_create_file("bar", 0400, dir, NULL, &bar_fops);
	debugfs_create_ulong("bar_dropped", 0400, dir, &bar_dropped);
	return 0;
}

static void __exit kb_i2c_exit(void)
{
	debugfs_remove_recursive(dir);
	i2c_del_adapter(&kb_adapter);
}

module_init(kb_i2c_init);
module_exit(kb_i2c_exit);
MODULE_DESCRIPTION("Board I2C bus 0: SE97B sensor and MAX7325 ports");
MODULE_LICENSE("GPL");
