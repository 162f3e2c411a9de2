package jvmdriver;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Pairs the instructions of an input method with those of its instrumented
 * form, found independently of the library: the tracker calls are recognised
 * by their invokestatic of the tracker class and the pushes in front of it,
 * a widened conditional branch by its inverted jump of 8 over a goto_w.
 * What remains must be the input's instructions, in order.
 */
final class CodeAlignment {
    /** Input offset to the offset at which control sent there arrives in the new code. */
    final Map<Integer, Integer> arrival = new HashMap<>();

    CodeAlignment(ClassFile inputClass, ClassFile.Method input, ClassFile outputClass, ClassFile.Method output,
                  String trackerClass) {
        byte[] in = input.code, out = output.code;
        List<Integer> inOffsets = ClassFile.instructionOffsets(in);
        List<Integer> outOffsets = ClassFile.instructionOffsets(out);
        // Group starts: for every output instruction, whether it belongs to a tracker call,
        // and whether that call is a return tracker's (which a jump to the return runs).
        boolean[] injected = new boolean[outOffsets.size()];
        int[] returnGroupStart = new int[outOffsets.size()];
        java.util.Arrays.fill(returnGroupStart, -1);
        for (int i = 0; i < outOffsets.size(); i++) {
            int offset = outOffsets.get(i);
            if ((out[offset] & 0xff) != 184) continue;  // invokestatic
            String[] ref = outputClass.methodRef(ByteBuffer.wrap(out).getShort(offset + 1) & 0xffff);
            if (!ref[0].equals(trackerClass)) continue;
            int pushes = ref[1].equals("call") || ref[1].equals("ret") ? 2 : 1;
            for (int k = i - pushes; k <= i; k++) injected[k] = true;
            if (ref[1].equals("ret") && i + 1 < outOffsets.size()) returnGroupStart[i + 1] = outOffsets.get(i - pushes);
        }
        int o = 0;
        for (int inOffset : inOffsets) {
            while (o < outOffsets.size() && injected[o]) o++;
            if (o >= outOffsets.size()) throw new AssertionError("instrumented code ends before input offset " + inOffset);
            int outOffset = outOffsets.get(o);
            int inOp = in[inOffset] & 0xff, outOp = out[outOffset] & 0xff;
            boolean widenedConditional = isConditional(inOp) && outOp == inverse(inOp)
                    && ByteBuffer.wrap(out).getShort(outOffset + 1) == 8 && (out[outOffset + 3] & 0xff) == 200;
            boolean widenedJump = (inOp == 167 && outOp == 200) || (inOp == 168 && outOp == 201);
            if (inOp != outOp && !widenedConditional && !widenedJump)
                throw new AssertionError("input offset " + inOffset + " opcode " + inOp
                        + " pairs with output offset " + outOffset + " opcode " + outOp);
            arrival.put(inOffset, returnGroupStart[o] >= 0 ? returnGroupStart[o] : outOffset);
            o += widenedConditional ? 2 : 1;
        }
        arrival.put(in.length, out.length);
    }

    int arrivalOf(int inputOffset) {
        Integer offset = arrival.get(inputOffset);
        if (offset == null) throw new AssertionError("offset " + inputOffset + " is not an instruction");
        return offset;
    }

    private static boolean isConditional(int op) {
        return (op >= 153 && op <= 166) || op == 198 || op == 199;
    }

    private static int inverse(int op) {
        if (op == 198 || op == 199) return op ^ 1;  // ifnull <-> ifnonnull
        return ((op - 153) ^ 1) + 153;
    }

    /** The StackMap attribute (the format before StackMapTable) written with mapped offsets. */
    static byte[] mapStackMap(byte[] attribute, CodeAlignment alignment) {
        ByteBuffer in = ByteBuffer.wrap(attribute);
        ByteBuffer out = ByteBuffer.allocate(attribute.length);
        int count = in.getShort() & 0xffff;
        out.putShort((short) count);
        for (int i = 0; i < count; i++) {
            out.putShort((short) alignment.arrivalOf(in.getShort() & 0xffff));
            for (int part = 0; part < 2; part++) {  // locals, then stack items
                int types = in.getShort() & 0xffff;
                out.putShort((short) types);
                for (int t = 0; t < types; t++) {
                    int tag = in.get() & 0xff;
                    out.put((byte) tag);
                    if (tag == 7) out.putShort(in.getShort());
                    else if (tag == 8) out.putShort((short) alignment.arrivalOf(in.getShort() & 0xffff));
                }
            }
        }
        return out.array();
    }

    /** The frame types of a StackMapTable, in order. */
    static List<Integer> frameTypes(byte[] attribute) {
        List<Integer> types = new ArrayList<>();
        ByteBuffer in = ByteBuffer.wrap(attribute);
        int count = in.getShort() & 0xffff;
        for (int i = 0; i < count; i++) {
            int type = in.get() & 0xff;
            types.add(type);
            if (type >= 64 && type <= 127) skipType(in);
            else if (type == 247) { in.getShort(); skipType(in); }
            else if (type >= 248 && type <= 251) in.getShort();
            else if (type >= 252 && type <= 254) { in.getShort(); for (int t = 0; t < type - 251; t++) skipType(in); }
            else if (type == 255) {
                in.getShort();
                for (int part = 0; part < 2; part++) {
                    int n = in.getShort() & 0xffff;
                    for (int t = 0; t < n; t++) skipType(in);
                }
            }
        }
        return types;
    }

    private static void skipType(ByteBuffer in) {
        int tag = in.get() & 0xff;
        if (tag == 7 || tag == 8) in.getShort();
    }
}
