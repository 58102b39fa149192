// What the call channel's tests share beyond tests/support: the check of the security that every
// object of the channel carries.
#pragma once

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/win/handle_win.h"

// Checks what the channel's objects must carry, read back from `object` (opened with
// READ_CONTROL): owner the Administrators; a protected DACL of allow entries for SYSTEM and the
// Administrators only; a high mandatory label refusing lower-integrity writes, reads and
// executes. Wine stores and returns all three, and enforces the DACL; it gives every process
// high integrity, so whether the label keeps lower-integrity programs out is Windows' part.
inline void expect_channel_security(HANDLE object, const std::string& what) {
    SCOPED_TRACE(what);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PACL label = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetSecurityInfo(object, SE_KERNEL_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, &label, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    const LocalMemory sd_owner(sd);
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) << "owned by the Administrators";
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited";
    ASSERT_NE(dacl, nullptr) << "a null DACL would let everyone in";
    ASSERT_EQ(dacl->AceCount, 2);
    const WELL_KNOWN_SID_TYPE wanted[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
        EXPECT_TRUE(::IsWellKnownSid(&allowed->SidStart, wanted[i])) << "entry " << i;
    }
    ASSERT_NE(label, nullptr) << "no mandatory label";
    ASSERT_EQ(label->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(label, 0, &ace));
    auto* mandatory = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    EXPECT_EQ(mandatory->Header.AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    EXPECT_EQ(mandatory->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP |
                                                  SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP));
    EXPECT_TRUE(::IsWellKnownSid(&mandatory->SidStart, WinHighLabelSid)) << "high integrity";
}
