package jvmdriver;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A small class file reader of the tests' own, independent of the library:
 * the constant pool's names, the methods and, per method, the Code attribute
 * with its raw bytes and the raw bodies of its own attributes.
 */
final class ClassFile {
    final int majorVersion;
    final String name;
    final Map<String, Method> methods = new LinkedHashMap<>();
    private final Object[] pool;
    private final int[] poolTags;

    static final class Method {
        final String name, descriptor;
        byte[] codeAttribute;  // body of the Code attribute, or null
        byte[] code;
        final Map<String, byte[]> codeAttributes = new LinkedHashMap<>();

        Method(String name, String descriptor) {
            this.name = name;
            this.descriptor = descriptor;
        }
    }

    static ClassFile read(Path path) throws IOException {
        return new ClassFile(Files.readAllBytes(path));
    }

    ClassFile(byte[] bytes) throws IOException {
        ByteBuffer in = ByteBuffer.wrap(bytes);
        if (in.getInt() != 0xCAFEBABE) throw new IOException("not a class file");
        in.getShort();
        majorVersion = in.getShort() & 0xffff;
        int count = in.getShort() & 0xffff;
        pool = new Object[count];
        poolTags = new int[count];
        for (int i = 1; i < count; i++) {
            int tag = in.get() & 0xff;
            poolTags[i] = tag;
            switch (tag) {
                case 1 -> {
                    byte[] text = new byte[in.getShort() & 0xffff];
                    in.get(text);
                    pool[i] = new DataInputStream(new java.io.ByteArrayInputStream(
                            withLength(text))).readUTF();
                }
                case 7, 8, 16, 19, 20 -> pool[i] = in.getShort() & 0xffff;
                case 3, 4 -> pool[i] = in.getInt();
                case 5, 6 -> { pool[i] = in.getLong(); i++; }
                case 9, 10, 11, 12, 17, 18 -> pool[i] = new int[] {in.getShort() & 0xffff, in.getShort() & 0xffff};
                case 15 -> { in.get(); pool[i] = in.getShort() & 0xffff; }
                default -> throw new IOException("pool tag " + tag + " at " + i);
            }
        }
        in.getShort();  // access_flags
        name = className(in.getShort() & 0xffff);
        in.getShort();  // super_class
        int interfaces = in.getShort() & 0xffff;
        in.position(in.position() + 2 * interfaces);
        int fields = in.getShort() & 0xffff;
        for (int i = 0; i < fields; i++) {
            in.position(in.position() + 6);
            skipAttributes(in);
        }
        int methodCount = in.getShort() & 0xffff;
        for (int i = 0; i < methodCount; i++) {
            in.getShort();
            Method method = new Method(utf8(in.getShort() & 0xffff), utf8(in.getShort() & 0xffff));
            int attributes = in.getShort() & 0xffff;
            for (int a = 0; a < attributes; a++) {
                String attribute = utf8(in.getShort() & 0xffff);
                byte[] body = new byte[in.getInt()];
                in.get(body);
                if (attribute.equals("Code")) readCode(method, body);
            }
            methods.put(method.name + method.descriptor, method);
        }
    }

    private static byte[] withLength(byte[] text) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.write(text.length >> 8);
        out.write(text.length);
        out.writeBytes(text);
        return out.toByteArray();
    }

    private void readCode(Method method, byte[] body) {
        method.codeAttribute = body;
        ByteBuffer in = ByteBuffer.wrap(body);
        in.getShort();
        in.getShort();
        method.code = new byte[in.getInt()];
        in.get(method.code);
        int handlers = in.getShort() & 0xffff;
        in.position(in.position() + 8 * handlers);
        int attributes = in.getShort() & 0xffff;
        for (int a = 0; a < attributes; a++) {
            String attribute = utf8(in.getShort() & 0xffff);
            byte[] inner = new byte[in.getInt()];
            in.get(inner);
            method.codeAttributes.put(attribute, inner);
        }
    }

    private static void skipAttributes(ByteBuffer in) {
        int count = in.getShort() & 0xffff;
        for (int i = 0; i < count; i++) {
            in.getShort();
            int length = in.getInt();
            in.position(in.position() + length);
        }
    }

    String utf8(int index) {
        return (String) pool[index];
    }

    String className(int classIndex) {
        return utf8((Integer) pool[classIndex]);
    }

    /** For a Methodref: { class name, method name }. */
    String[] methodRef(int index) {
        int[] ref = (int[]) pool[index];
        int[] nameAndType = (int[]) pool[ref[1]];
        return new String[] {className(ref[0]), utf8(nameAndType[0])};
    }

    Method method(String name, String descriptor) {
        Method method = methods.get(name + descriptor);
        if (method == null) throw new IllegalArgumentException(this.name + " has no method " + name + descriptor);
        return method;
    }

    // ---- instructions ----

    /** Length of the instruction at offset, by the instruction set's rules. */
    static int instructionLength(byte[] code, int offset) {
        int opcode = code[offset] & 0xff;
        switch (opcode) {
            case 170 -> {
                int base = (offset + 4) & ~3;
                ByteBuffer in = ByteBuffer.wrap(code);
                int low = in.getInt(base + 4), high = in.getInt(base + 8);
                return base - offset + 12 + 4 * (high - low + 1);
            }
            case 171 -> {
                int base = (offset + 4) & ~3;
                return base - offset + 8 + 8 * ByteBuffer.wrap(code).getInt(base + 4);
            }
            case 196 -> { return (code[offset + 1] & 0xff) == 132 ? 6 : 4; }
            default -> { return LENGTHS[opcode]; }
        }
    }

    private static final int[] LENGTHS = new int[202];
    static {
        Arrays.fill(LENGTHS, 1);
        LENGTHS[16] = 2; LENGTHS[17] = 3; LENGTHS[18] = 2; LENGTHS[19] = 3; LENGTHS[20] = 3;
        for (int op = 21; op <= 25; op++) LENGTHS[op] = 2;
        for (int op = 54; op <= 58; op++) LENGTHS[op] = 2;
        LENGTHS[132] = 3;
        for (int op = 153; op <= 168; op++) LENGTHS[op] = 3;
        LENGTHS[169] = 2;
        for (int op = 178; op <= 184; op++) LENGTHS[op] = 3;
        LENGTHS[185] = 5; LENGTHS[186] = 5; LENGTHS[187] = 3; LENGTHS[188] = 2; LENGTHS[189] = 3;
        LENGTHS[192] = 3; LENGTHS[193] = 3; LENGTHS[197] = 4; LENGTHS[198] = 3; LENGTHS[199] = 3;
        LENGTHS[200] = 5; LENGTHS[201] = 5;
    }

    /** Offsets of the instructions of the code, in order. */
    static List<Integer> instructionOffsets(byte[] code) {
        List<Integer> offsets = new ArrayList<>();
        for (int offset = 0; offset < code.length; offset += instructionLength(code, offset)) offsets.add(offset);
        return offsets;
    }
}
