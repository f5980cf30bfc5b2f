# Extra build needs of the platform stand-ins.
# Pool tags are written as multi-character constants ('EMIT') and drivers carry code-section pragmas, as on the
# platform; neither is a fault here.
target_compile_options(hvplatform PUBLIC -Wno-multichar -Wno-unknown-pragmas)
