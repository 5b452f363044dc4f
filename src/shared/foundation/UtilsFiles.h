#pragma once

namespace Utils
{
}
