/* Symbol visibility for libdiaghw: the library is built with hidden
 * visibility, and exactly the functions declared with DIAGHW_API form its ABI. */
#ifndef DIAGHW_EXPORT_H
#define DIAGHW_EXPORT_H

#if defined(DIAGHW_BUILDING)
#define DIAGHW_API __attribute__((visibility("default")))
#else
#define DIAGHW_API
#endif

#ifdef __cplusplus
#define DIAGHW_BEGIN_DECLS extern "C" {
#define DIAGHW_END_DECLS }
#else
#define DIAGHW_BEGIN_DECLS
#define DIAGHW_END_DECLS
#endif

#endif
