// SPDX-License-Identifier: GPL-2.0
/*
 * The device's USB host controller is the platform device "at91_ohci", so
 * its hot-plug events name /devices/platform/at91_ohci/usb1/... . Here an
 * OHCI controller on PCI is handed, registers and interrupt, to a platform
 * device of that name, driven by the generic ohci-platform driver.
 */
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/platform_device.h>

static const char driver_name[] = "ohci-platform";

static int shim_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct platform_device *plat;
	struct resource res[2] = {};
	int err;

	err = pcim_enable_device(pdev);
	if (err)
		return err;
	pci_set_master(pdev);

	res[0].start = pci_resource_start(pdev, 0);
	res[0].end = pci_resource_end(pdev, 0);
	res[0].flags = IORESOURCE_MEM;
	res[1].start = pdev->irq;
	res[1].end = pdev->irq;
	res[1].flags = IORESOURCE_IRQ | IORESOURCE_IRQ_SHAREABLE;

	plat = platform_device_alloc("at91_ohci", PLATFORM_DEVID_NONE);
	if (!plat)
		return -ENOMEM;
	err = platform_device_add_resources(plat, res, ARRAY_SIZE(res));
	if (!err)
		err = driver_set_override(&plat->dev, &plat->driver_override, driver_name,
					  strlen(driver_name));
	if (!err)
		err = platform_device_add(plat);
	if (err) {
		platform_device_put(plat);
		return err;
	}
	pci_set_drvdata(pdev, plat);
	return 0;
}

static void shim_remove(struct pci_dev *pdev)
{
	platform_device_unregister(pci_get_drvdata(pdev));
}

static const struct pci_device_id shim_ids[] = {
	{ PCI_DEVICE_CLASS(PCI_CLASS_SERIAL_USB_OHCI, ~0) },
	{}
};
MODULE_DEVICE_TABLE(pci, shim_ids);

static struct pci_driver shim_driver = {
	.name = "kb_at91_ohci",
	.id_table = shim_ids,
	.probe = shim_probe,
	.remove = shim_remove,
};
module_pci_driver(shim_driver);
MODULE_DESCRIPTION("OHCI on PCI shown as the platform device at91_ohci");
MODULE_LICENSE("GPL");
