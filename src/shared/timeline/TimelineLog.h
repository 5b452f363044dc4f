/*
 * Wraps the process logger in one macro per level, where the arguments are evaluated only if a
 * logger exists and wants that level, so they must have no side effects; the do-while form makes
 * each call a single statement.
 */
#pragma once

#include "ILogger.h"

// Each line is formatted only when the process logger wants its level.
#define TL_LOGD(tag, ...) do { if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug)) g_logger->d(tag, __VA_ARGS__); } while (0)
#define TL_LOGI(tag, ...) do { if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::info)) g_logger->i(tag, __VA_ARGS__); } while (0)
#define TL_LOGW(tag, ...) do { if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::warning)) g_logger->w(tag, __VA_ARGS__); } while (0)
#define TL_LOGE(tag, ...) do { if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::error)) g_logger->e(tag, __VA_ARGS__); } while (0)
#define TL_LOGF(tag, ...) do { if (g_logger != nullptr && g_logger->proceedAtLevel(ILogger::fatal)) g_logger->f(tag, __VA_ARGS__); } while (0)
