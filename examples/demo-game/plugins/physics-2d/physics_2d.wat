;; A minimal plugin module: the two required exports, the memory, and one
;; host function from "env" (the kernel's log call).
(module
  (import "env" "kq_log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "physics-2d ready")
  (func (export "plugin_init") (result i32)
    (call $log (i32.const 0) (i32.const 16))
    (i32.const 0))
  (func (export "plugin_update") (param f32)))
